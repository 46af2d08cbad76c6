#include "server/MetricsHttp.h"

#include <algorithm>
#include <vector>

#include "toolkit/Gbk.h"

namespace pellucid::server {

namespace {

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Control characters other than a tab have no place in a request head; a CR inside a line
// could split it differently for another reader.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return AsciiLower(a) == AsciiLower(b);
}

// Whether a comma-separated header value holds token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (EqualsIgnoringCase(Trimmed(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

using Status = THttpRequestReader::Status;

// Reads the request line and headers (line ends taken off); fills request.
Status ParseHead(const std::vector<std::string_view>& lines, THttpRequest& request) {
  if (lines.empty()) return Status::Bad;
  const std::string_view line = lines.front();
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return Status::Bad;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty() || target.find(' ') != std::string_view::npos) {
    return Status::Bad;
  }
  bool keepAlive = false;
  if (version == "HTTP/1.1") {
    keepAlive = true;
  } else if (version != "HTTP/1.0") {
    return Status::Bad;
  }
  bool close = false;
  bool body = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || !IsToken(lines[i].substr(0, colon))) {
      return Status::Bad;
    }
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = Trimmed(lines[i].substr(colon + 1));
    if (EqualsIgnoringCase(name, "Connection")) {
      close = close || HasToken(value, "close");
      keepAlive = keepAlive || HasToken(value, "keep-alive");
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Status::Bad;
      }
      body = body || value.find_first_not_of('0') != std::string_view::npos;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      body = true;
    }
  }
  request.Method = method;
  request.Target = target;
  // A body left unread would be taken for the next request.
  request.KeepAlive = keepAlive && !close && !body;
  return Status::Done;
}

std::string Reply(std::string_view status, std::string_view type, std::string_view body,
                  bool keepAlive, bool withBody = true, std::string_view extraHeaders = {}) {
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

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4";

}  // namespace

Status THttpRequestReader::Next(THttpRequest& request) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = buffer_.find('\n', at);
    if (end == std::string::npos)
      return buffer_.size() > kMaxHead ? Status::TooLarge : Status::NeedMore;
    if (end >= kMaxHead) return Status::TooLarge;
    std::string_view line(buffer_.data() + at, end - at);
    // A bare LF ends a line as well (RFC 9112, 2.2).
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.empty()) break;
    if (HasControl(line)) return Status::Bad;
    lines.push_back(line);
  }
  const Status status = ParseHead(lines, request);
  buffer_.erase(0, at);
  return status;
}

std::string ReplyTo(const THttpRequest& request, const std::function<std::string()>& exposition) {
  const std::string_view path =
      std::string_view(request.Target).substr(0, request.Target.find('?'));
  if (path != "/metrics") return Reply("404 Not Found", kPlain, "Not Found\n", request.KeepAlive);
  if (request.Method == "GET" || request.Method == "HEAD") {
    return Reply("200 OK", kExposition, exposition(), request.KeepAlive, request.Method == "GET");
  }
  return Reply("405 Method Not Allowed", kPlain, "Method Not Allowed\n", request.KeepAlive, true,
               "Allow: GET, HEAD\r\n");
}

std::string ReplyToUnreadable(Status status) {
  if (status == Status::TooLarge) {
    return Reply("431 Request Header Fields Too Large", kPlain, "Request Too Large\n", false);
  }
  return Reply("400 Bad Request", kPlain, "Bad Request\n", false);
}

}  // namespace pellucid::server
