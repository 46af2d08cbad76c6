#pragma once
// Names from lists and INI files are GBK bytes with "\" separators, relative to the program
// directory. Here they become native paths (UTF-8, "/"), resolved without regard to ASCII
// letter case as on the Windows file system, and checked to stay inside their base.
#include <filesystem>
#include <string>
#include <string_view>

namespace pellucid {

class TNameIndex;

// False when the name, after "\" and "/" are normalised, names a drive ("C:") or holds a
// ":" anywhere, starts at the root, has a ".." component, holds a zero byte, or names no
// entry at all (empty, or only "." components). "..." and "a..b" are ordinary names.
bool IsContainedName(std::string_view gbkName);

// base / name, each component matched against existing directory entries ignoring ASCII
// case; components that do not exist yet keep the spelling of the name. The name must be
// contained (callers check IsContainedName first). Of several entries that differ only in
// case, the smallest name wins.
std::filesystem::path ResolveName(const std::filesystem::path& base, std::string_view gbkName);
// The same, with the directories' entries looked up in index instead of read each time.
std::filesystem::path ResolveName(const std::filesystem::path& base, std::string_view gbkName,
                                  TNameIndex& index);

}  // namespace pellucid
