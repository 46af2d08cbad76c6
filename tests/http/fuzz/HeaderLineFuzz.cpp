// Reply bytes through the header-line reader and the line recognition, and the same bytes
// as a list URL through the URL helpers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/HttpHeaderReader.h"
#include "http/UrlHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  pellucid::THeaderLineReader reader(256);
  for (char c : bytes) {
    const auto status = reader.Feed(c);
    if (status == pellucid::THeaderLineReader::TStatus::TooLong) break;
    if (status == pellucid::THeaderLineReader::TStatus::Done) {
      pellucid::ClassifyHeaderLine(reader.Line());
      pellucid::ParseStatusLine(reader.Line());
      reader = pellucid::THeaderLineReader(256);
    }
  }
  pellucid::SplitHostPort(pellucid::GetUrlHost(bytes));
  pellucid::GetUrlPath(bytes);
  return 0;
}
