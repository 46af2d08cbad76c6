#pragma once
// The metrics endpoint's share of HTTP/1.1: requests read from bytes with a cap on their size,
// and the replies to them. It serves GET /metrics and nothing else, and never reads a request
// body: a request that has one is answered and its connection closed.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pellucid::server {

struct THttpRequest {
  std::string Method;
  std::string Target;
  bool KeepAlive = false;  // the connection stays open after the reply
};

class THttpRequestReader {
 public:
  // Request line and headers together; a scraper sends a few hundred bytes.
  static constexpr std::size_t kMaxHead = 8192;
  enum class Status { NeedMore, Done, Bad, TooLarge };

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole request from the bytes appended. After Bad or TooLarge nothing more is read.
  Status Next(THttpRequest& request);

 private:
  std::string buffer_;
};

// The reply to a request; exposition is called only when the metrics are asked for.
std::string ReplyTo(const THttpRequest& request, const std::function<std::string()>& exposition);
// The reply to a request that could not be read (Bad or TooLarge); the connection closes.
std::string ReplyToUnreadable(THttpRequestReader::Status status);

}  // namespace pellucid::server
