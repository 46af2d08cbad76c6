#pragma once
// The names of packages and of what they become, shared by planning, both transports,
// unpacking and the publisher. Names are GBK with "\" separators, relative to the program
// directory.
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr std::string_view kDownloadDirName = "DownLoad";
inline constexpr std::string_view kPackageExtension = ".Zzip";
// The trading client's executable: a package of another client type contains this name.
inline constexpr std::string_view kClientExeName = "Sorvantdesk.exe";
// The upgrader, in the program directory.
inline constexpr std::string_view kUpgraderName = "Upgrade.exe";
// The one help package that carries no version in its name.
inline constexpr std::string_view kPlainHelpPackage = "help.chm.Zzip";

// True when the name contains the client executable's name, ASCII letters in any case.
bool NamesClientExe(std::string_view name);

// True when the package installs the upgrader itself: its name without ".Zzip" is exactly
// "Upgrade.exe", ASCII letters in any case, directly in the program directory. Any other name,
// "Upgrade.exe.config" or "x\Upgrade.exe" among them, is an ordinary file.
bool IsUpgraderPackage(std::string_view package);

// name inside the download directory: "DownLoad\" + name.
std::string InDownloadDir(std::string_view name);

// Where a package named by the list or the server is stored: "DownLoad\" + fileName, when
// the name itself and that place both stay inside the program directory.
std::optional<std::string> PackageName(std::string_view fileName);

// A versioned help file "help<version>.chm" is installed as "help.chm"; Client.ini records
// the version taken from its name.
struct THelpFileName {
  std::string Version;  // the name without its first four and its last four bytes
  std::string Plain;    // the name with every occurrence of Version removed
};
THelpFileName SplitHelpFileName(std::string_view name);

// True when the package, without ".Zzip", ends in ".chm" and is not the plain help package
// (exact case): planning judges it by the version in its name.
bool IsVersionedHelpPackage(std::string_view package);

}  // namespace pellucid
