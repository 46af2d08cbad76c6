#include "i18n/LibraryMessage.h"

#include <cstddef>

#include "toolkit/Gbk.h"
#include "toolkit/VersionResource.h"

namespace pellucid {

namespace {

// Only so much of a string resource is shown, as with a 255-byte buffer and a limit of 254.
constexpr std::size_t kMaxResourceString = 253;

// The first bytes of a GBK text, without leaving half of a double-byte character at the cut.
std::string CutAtCharacter(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < limit) {
    const std::size_t step = IsGbkLeadByte(static_cast<unsigned char>(text[end])) ? 2 : 1;
    if (end + step > limit) break;
    end += step;
  }
  text.resize(end);
  return text;
}

}  // namespace

std::string ReadLibraryMessage(std::string_view image, std::uint32_t id) {
  return CutAtCharacter(ReadStringResource(image, id).value_or(""), kMaxResourceString);
}

}  // namespace pellucid
