#pragma once
// HTTP reply header lines, recognised from bytes alone so that the socket code around them
// stays thin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr std::size_t kMaxHeaderLine = 16 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Collects one header line up to and including its first CR LF, from bytes as they arrive.
class THeaderLineReader {
 public:
  enum class TStatus { NeedMore, Done, TooLong };
  struct TFed {
    TStatus Status = TStatus::NeedMore;
    std::size_t Used = 0;  // bytes taken into the line; the rest belong to what follows it
  };

  explicit THeaderLineReader(std::size_t maxLine = kMaxHeaderLine) : maxLine_(maxLine) {}

  // A line longer than maxLine bytes (CR LF included) is TooLong.
  TFed Feed(std::string_view bytes);
  const std::string& Line() const { return line_; }

 private:
  std::size_t maxLine_;
  std::string line_;
};

enum class THeaderField {
  Other,
  End,
  ContentLength,
  ContentRange,
  ConnectionClose,
  RetryAfter,
  Chunked,  // Transfer-Encoding ending in chunked: the body comes in sized chunks
};

struct THeaderLine {
  THeaderField Field = THeaderField::Other;
  // For ContentLength: the value, or nothing when it is not a decimal number that fits in
  // 64 bits.
  std::optional<std::int64_t> Length;
  // For ContentRange: the first byte of "bytes <first>-<last>/<total>", when it reads so.
  std::optional<std::int64_t> RangeStart;
  // For ContentRange: the file's whole size after the "/", when it is a number.
  std::optional<std::int64_t> RangeTotal;
  // For RetryAfter: the value as sent, blanks and control characters around it removed.
  std::string Value;
};

// Names are matched ignoring ASCII case; "Content-Length: " needs its blank, its value is
// read after blanks and control characters around it are removed.
THeaderLine ClassifyHeaderLine(std::string_view line);

// The status code of a line such as "HTTP/1.1 206 Partial Content".
std::optional<int> ParseStatusLine(std::string_view line);
// Its reason phrase ("Partial Content"), as sent; empty when there is none.
std::string_view ReasonPhrase(std::string_view statusLine);

}  // namespace pellucid
