#pragma once
// A program directory of its own for each case, with Client.ini and a language library, and
// the localization unit's process-wide state reset around it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "i18n/uTranslation.h"

namespace pellucid::test {

inline std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A test language library built beside the tests, by variant name.
inline std::filesystem::path TestLibrary(const std::string& variant) {
  return std::filesystem::path(PELLUCID_TEST_LANGLIBS) / (variant + ".dll");
}

class TProgramDir {
 public:
  TProgramDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "i18n-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~TProgramDir() {
    StopLocalization();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TProgramDir(const TProgramDir&) = delete;
  TProgramDir& operator=(const TProgramDir&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Ini() const { return dir_ / "Client.ini"; }
  void WriteIni(const std::string& text) const { WriteFileBytes(Ini(), text); }
  std::string ReadIni() const { return ReadFileBytes(Ini()); }

  // Puts a library file into locales/ under the given name.
  void Install(const std::filesystem::path& library, const std::string& name = "VQZRes1033.dll",
               const std::string& localesDir = "locales") const {
    std::filesystem::create_directories(dir_ / localesDir);
    // A new file, never rewritten in place: the old one may still be mapped.
    std::filesystem::remove(dir_ / localesDir / name);
    std::filesystem::copy_file(library, dir_ / localesDir / name);
  }

  void Start(const std::string& programName = "pellucidsync") const {
    StopLocalization();
    StartLocalization(dir_.string() + "/", (dir_ / programName).string());
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace pellucid::test
