// Any bytes as a name from a list or a server: every name the containment rule accepts must
// resolve strictly inside its base, without a "." or ".." step on the way.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "toolkit/FileNames.h"

namespace {

namespace fs = std::filesystem;

// A program directory with a few entries, so that resolving also matches existing names.
fs::path MakeBase() {
  const fs::path base =
      fs::temp_directory_path() / ("pellucidsync-namefuzz-" + std::to_string(getpid())) / "Program";
  fs::create_directories(base / "DownLoad" / "Sub");
  std::ofstream(base / "Client.ini") << "[ChmVersion]\n";
  std::ofstream(base / "DownLoad" / "Trade.exe.Zzip") << "x";
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = MakeBase();
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!pellucid::IsContainedName(name)) return 0;
  const fs::path resolved = pellucid::ResolveName(base, name);
  const fs::path below = resolved.lexically_relative(base);
  if (below.empty() || below == ".") __builtin_trap();
  for (const fs::path& step : below) {
    if (step == ".." || step == "." || step.empty()) __builtin_trap();
  }
  return 0;
}
