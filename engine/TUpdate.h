#pragma once
#include <string>
#include <vector>

#include "protocol/PatchTags.h"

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
  // Patches from earlier versions of the installed file (HTTP list form only).
  std::vector<TListedPatch> Patches{};
  // The new file was made from the installed one by a patch and waits in the download
  // directory as an unpacked package would: nothing to unpack.
  bool Patched = false;
};

}  // namespace pellucid
