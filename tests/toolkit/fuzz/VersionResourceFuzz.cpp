// libFuzzer target: any bytes as a PE image, an ELF image or a .res stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/VersionResource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  if (const auto block = pellucid::VersionBlockFromImage(image)) {
    pellucid::FileVersionFromBlock(*block);
  }
  // The bytes as a bare version block too.
  pellucid::FileVersionFromBlock(image);
  pellucid::ReadStringResource(image, 17);
  pellucid::ReadNamedResource(image, "JPEG", "PIC");
  return 0;
}
