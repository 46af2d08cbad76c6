#include "protocol/PackageNames.h"

#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"

namespace pellucid {

bool NamesClientExe(std::string_view name) {
  return FindGbkText(AsciiLower(name), AsciiLower(kClientExeName)) != std::string_view::npos;
}

bool IsUpgraderPackage(std::string_view package) {
  return AsciiLower(ReplaceGbkText(package, kPackageExtension, {})) == AsciiLower(kUpgraderName);
}

std::string InDownloadDir(std::string_view name) {
  std::string result(kDownloadDirName);
  result += '\\';
  result += name;
  return result;
}

std::optional<std::string> PackageName(std::string_view fileName) {
  // The name alone is checked too: "\x" or "" would otherwise pass as part of "DownLoad\x".
  std::string name = InDownloadDir(fileName);
  if (!IsContainedName(fileName) || !IsContainedName(name)) return std::nullopt;
  return name;
}

THelpFileName SplitHelpFileName(std::string_view name) {
  THelpFileName help;
  if (name.size() > 8) help.Version = name.substr(4, name.size() - 8);
  help.Plain = ReplaceGbkText(name, help.Version, {});
  return help;
}

bool IsVersionedHelpPackage(std::string_view package) {
  return package != kPlainHelpPackage &&
         ReplaceGbkText(package, kPackageExtension, {}).ends_with(".chm");
}

}  // namespace pellucid
