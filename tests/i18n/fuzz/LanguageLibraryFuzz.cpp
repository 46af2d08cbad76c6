// Any bytes as a language library (ELF with a resource section, PE image or resource stream)
// through the message and picture readers: a message is at most what the window shows, cut at
// a character boundary from the stored text; a picture is bytes of the library itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/LibraryMessage.h"
#include "toolkit/Gbk.h"
#include "toolkit/VersionResource.h"

namespace {

bool EndsOnCharacter(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size())
    at += pellucid::IsGbkLeadByte(static_cast<unsigned char>(text[at])) ? 2 : 1;
  return at == text.size();
}

void ReadMessage(std::string_view image, std::uint32_t id) {
  const std::string message = pellucid::ReadLibraryMessage(image, id);
  if (message.empty()) return;
  const std::string stored = pellucid::ReadStringResource(image, id).value_or("");
  if (message.size() > 253 || stored.compare(0, message.size(), message) != 0) __builtin_trap();
  if (message.size() < stored.size() && !EndsOnCharacter(message)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  for (const std::uint32_t id : {0u, 15u, 16u, 975u, 980u, 65535u}) ReadMessage(image, id);
  for (const char* name : {"PELLUCIDSYNC_FRMMAIN_IMAGE1", "#1"}) {
    const auto picture = pellucid::ReadNamedResource(image, "JPEG", name);
    if (picture && image.find(*picture) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
