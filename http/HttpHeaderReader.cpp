#include "http/HttpHeaderReader.h"

#include <charconv>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && AsciiLower(line.substr(0, prefix.size())) == prefix;
}

}  // namespace

THeaderLineReader::TStatus THeaderLineReader::Feed(char byte) {
  if (line_.size() >= maxLine_) return TStatus::TooLong;
  line_.push_back(byte);
  if (line_.size() >= 2 && line_.ends_with("\r\n")) return TStatus::Done;
  return TStatus::NeedMore;
}

THeaderLine ClassifyHeaderLine(std::string_view line) {
  constexpr std::string_view kContentLength = "content-length: ";
  constexpr std::string_view kContentRange = "content-range:";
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
    }
  } else if (StartsWithNoCase(line, "connection: close")) {
    result.Field = THeaderField::ConnectionClose;
  }
  return result;
}

std::optional<int> ParseStatusLine(std::string_view line) {
  if (!StartsWithNoCase(line, "http/")) return std::nullopt;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  int code = 0;
  const char* first = line.data() + blank + 1;
  const auto [end, ec] = std::from_chars(first, first + 3, code);
  if (ec != std::errc() || end != first + 3) return std::nullopt;
  return code;
}

}  // namespace pellucid
