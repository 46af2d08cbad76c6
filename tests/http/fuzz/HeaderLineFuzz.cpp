// Reply bytes through the header-line reader and the line recognition, and the same bytes
// as a list URL through the URL helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/HttpHeaderReader.h"
#include "http/UrlHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first byte sets the size of the pieces the rest arrives in.
  const std::size_t piece = size == 0 ? 1 : data[0] % 16 + 1;
  pellucid::THeaderLineReader reader(256);
  for (std::size_t at = 0; at < bytes.size();) {
    const auto fed = reader.Feed(std::string_view(bytes).substr(at, piece));
    if (fed.Status == pellucid::THeaderLineReader::TStatus::TooLong) break;
    at += fed.Used;
    if (fed.Status == pellucid::THeaderLineReader::TStatus::Done) {
      pellucid::ClassifyHeaderLine(reader.Line());
      pellucid::ParseStatusLine(reader.Line());
      reader = pellucid::THeaderLineReader(256);
    }
  }
  pellucid::SplitHostPort(pellucid::GetUrlHost(bytes));
  pellucid::GetUrlPath(bytes);
  return 0;
}
