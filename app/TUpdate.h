#pragma once
#include <string>

namespace pellucid {

// One entry of the update list. Texts are GBK bytes.
struct TUpdate {
  std::string FileName;
  std::string Ver;
  std::string Size;
  std::string Url;  // at most 255 characters
  bool Downloaded = false;
  // SHA-256 (hex) of the package and of the installed file when the list gives them; empty
  // otherwise.
  std::string PackageHash{};
  std::string FileHash{};
};

}  // namespace pellucid
