#include "http/HttpHeaderReader.h"

#include <algorithm>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// Only line is lowered, so prefix must already be in lower case.
bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && AsciiLower(line.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Nothing empties line_, so each header line needs a fresh reader. Fed "AB\r" and then "\nCD", it
// takes 3 bytes, then 1, and leaves "CD" to the caller.
THeaderLineReader::TFed THeaderLineReader::Feed(std::string_view bytes) {
  // Bytes up to and including the LF that ends the line; a CR that ended the bytes fed
  // before pairs with an LF at the start of these.
  std::size_t lineEnd = std::string_view::npos;
  if (line_.ends_with('\r') && bytes.starts_with('\n')) {
    lineEnd = 1;
  } else if (const std::size_t crlf = bytes.find("\r\n"); crlf != std::string_view::npos) {
    lineEnd = crlf + 2;
  }
  const std::size_t take = std::min(lineEnd, bytes.size());
  // Cannot wrap below zero: no call appends more than room, so line_ never outgrows maxLine_.
  const std::size_t room = maxLine_ - line_.size();
  if (take > room) {
    line_.append(bytes.substr(0, room));
    return {TStatus::TooLong, room};
  }
  line_.append(bytes.substr(0, take));
  return {lineEnd == std::string_view::npos ? TStatus::NeedMore : TStatus::Done, take};
}

THeaderLine ClassifyHeaderLine(std::string_view line) {
  constexpr std::string_view kContentLength = "content-length: ";
  constexpr std::string_view kContentRange = "content-range:";
  constexpr std::string_view kRetryAfter = "retry-after:";
  constexpr std::string_view kTransferEncoding = "transfer-encoding:";
  THeaderLine result;
  if (line == "\r\n") {
    result.Field = THeaderField::End;
  } else if (StartsWithNoCase(line, kContentLength)) {
    result.Field = THeaderField::ContentLength;
    result.Length = DecimalDigits<std::int64_t>(TrimControls(line.substr(kContentLength.size())));
  } else if (StartsWithNoCase(line, kContentRange)) {
    result.Field = THeaderField::ContentRange;
    std::string_view value = TrimControls(line.substr(kContentRange.size()));
    if (StartsWithNoCase(value, "bytes ")) {
      value = TrimControls(value.substr(6));
      result.RangeStart = DecimalDigits<std::int64_t>(value.substr(0, value.find('-')));
      if (value.find('-') == std::string_view::npos) result.RangeStart.reset();
      if (const std::size_t slash = value.find('/'); slash != std::string_view::npos) {
        result.RangeTotal = DecimalDigits<std::int64_t>(TrimControls(value.substr(slash + 1)));
      }
    }
  } else if (StartsWithNoCase(line, "connection: close")) {
    result.Field = THeaderField::ConnectionClose;
  } else if (StartsWithNoCase(line, kRetryAfter)) {
    result.Field = THeaderField::RetryAfter;
    result.Value = TrimControls(line.substr(kRetryAfter.size()));
  } else if (StartsWithNoCase(line, kTransferEncoding) &&
             AsciiLower(TrimControls(line.substr(kTransferEncoding.size()))).ends_with("chunked")) {
    result.Field = THeaderField::Chunked;
  }
  return result;
}

std::optional<int> ParseStatusLine(std::string_view line) {
  if (!StartsWithNoCase(line, "http/")) return std::nullopt;
  const std::size_t blank = line.find(' ');
  // Three characters must follow the blank: in "HTTP/1.1 206" it is at 8, so 12 are needed.
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  return DecimalDigits<int>(line.substr(blank + 1, 3));
}

std::string_view ReasonPhrase(std::string_view statusLine) {
  const std::size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos || statusLine.size() < blank + 5) return {};
  return TrimControls(statusLine.substr(blank + 5));
}

}  // namespace pellucid
