#pragma once
// The HTTP listener's share of HTTP/1.1: requests read from bytes by Boost.Beast's parser,
// with caps on the head and the body, and the replies to the metrics. Boost 1.74's Beast uses
// std::exchange without including <utility>.
#include <utility>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid::server {

struct THttpRequest {
  std::string Method;
  std::string Target;
  bool KeepAlive = false;  // the connection stays open after the reply
  std::string Body{};
  std::string AcceptLanguage{};
};

class THttpRequestReader {
 public:
  // Request line and headers together; a scraper sends a few hundred bytes.
  static constexpr std::size_t kMaxHead = 8192;
  // A report is a few hundred bytes.
  static constexpr std::size_t kMaxBody = 16 * 1024;
  enum class Status { NeedMore, Done, Bad, TooLarge, BodyTooLarge };

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole request from the bytes appended. After Bad, TooLarge or BodyTooLarge
  // nothing more is read.
  Status Next(THttpRequest& request);

 private:
  using TParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  std::string buffer_;
  std::optional<TParser> parser_;  // the request under way
  std::optional<Status> failed_;
};

// The reply to a request; exposition is called only when the metrics are asked for.
std::string ReplyTo(const THttpRequest& request, const std::function<std::string()>& exposition);
// The reply to a request that could not be read (Bad, TooLarge or BodyTooLarge); the
// connection closes.
std::string ReplyToUnreadable(THttpRequestReader::Status status);
// A reply with a plain-text or other body.
std::string Reply(std::string_view status, std::string_view type, std::string_view body,
                  bool keepAlive, bool withBody = true, std::string_view extraHeaders = {});
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace pellucid::server
