#include "server/MetricsHttp.h"

#include <cstdint>

namespace pellucid::server {

namespace {

namespace http = boost::beast::http;

using Status = THttpRequestReader::Status;

constexpr std::string_view kExposition = "text/plain; version=0.0.4";

}  // namespace

std::string Reply(std::string_view status, std::string_view type, std::string_view body,
                  bool keepAlive, bool withBody, std::string_view extraHeaders) {
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: ";
  reply += type;
  reply += "\r\nContent-Length: " + std::to_string(body.size());
  reply += keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
  reply += extraHeaders;
  reply += "\r\n";
  if (withBody) reply += body;
  return reply;
}

Status THttpRequestReader::Next(THttpRequest& request) {
  if (failed_) return *failed_;
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser_->body_limit(kMaxBody);
    parser_->eager(true);
  }
  while (!parser_->is_done()) {
    if (buffer_.empty()) return Status::NeedMore;
    boost::beast::error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(buffer_), ec);
    buffer_.erase(0, used);
    if (ec == http::error::need_more || (!ec && used == 0)) return Status::NeedMore;
    if (ec == http::error::header_limit) return *(failed_ = Status::TooLarge);
    if (ec == http::error::body_limit) return *(failed_ = Status::BodyTooLarge);
    if (ec) return *(failed_ = Status::Bad);
  }
  const http::request<http::string_body> message = parser_->release();
  parser_.reset();
  // Beast reads any digit pair as a version; only these two are HTTP/1.
  if (message.version() != 10 && message.version() != 11) return *(failed_ = Status::Bad);
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
  request.KeepAlive = message.keep_alive();
  request.Body = message.body();
  request.AcceptLanguage = std::string(message[http::field::accept_language]);
  return Status::Done;
}

std::string ReplyTo(const THttpRequest& request, const std::function<std::string()>& exposition) {
  const std::string_view path =
      std::string_view(request.Target).substr(0, request.Target.find('?'));
  if (path != "/metrics")
    return Reply("404 Not Found", kPlainText, "Not Found\n", request.KeepAlive);
  if (request.Method == "GET" || request.Method == "HEAD") {
    return Reply("200 OK", kExposition, exposition(), request.KeepAlive, request.Method == "GET");
  }
  return Reply("405 Method Not Allowed", kPlainText, "Method Not Allowed\n", request.KeepAlive,
               true, "Allow: GET, HEAD\r\n");
}

std::string ReplyToUnreadable(Status status) {
  if (status == Status::BodyTooLarge) {
    return Reply("413 Payload Too Large", kPlainText, "Payload Too Large\n", false);
  }
  if (status == Status::TooLarge) {
    return Reply("431 Request Header Fields Too Large", kPlainText, "Request Too Large\n", false);
  }
  return Reply("400 Bad Request", kPlainText, "Bad Request\n", false);
}

}  // namespace pellucid::server
