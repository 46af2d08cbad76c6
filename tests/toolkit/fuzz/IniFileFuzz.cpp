// libFuzzer target: any bytes as Client.ini, read and then written with one key set.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "toolkit/IniFile.h"

// Stores the input in a file named after the process, loads it as an ini file, reads two keys,
// then sets one and saves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pellucidsync-inifuzz-" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  pellucid::TIniFile ini(file);
  ini.ReadInteger("\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6", "DownLoadType", 1);
  ini.ReadString("ChmVersion", "Help", "");
  ini.SetString("ChmVersion", "Help", "5.2.1");
  ini.Save();
  // Whatever the bytes were, a fresh load from disk must return the value just saved.
  if (pellucid::TIniFile(file).ReadString("ChmVersion", "Help", "") != "5.2.1") __builtin_trap();
  return 0;
}
