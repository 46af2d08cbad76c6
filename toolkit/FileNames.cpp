#include "toolkit/FileNames.h"

#include <vector>

#include "toolkit/Gbk.h"
#include "toolkit/NameIndex.h"

namespace pellucid {

namespace {

// Components between "\" and "/" separators. A "\" that is the trail byte of a double-byte
// character (as in 0x95 0x5C) belongs to that character and does not separate; a "/" is never
// a trail byte, so after a lead byte it still separates, as it does on the file system.
std::vector<std::string_view> SplitName(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '\\' || name[i] == '/') {
      parts.push_back(name.substr(start, i - start));
      start = ++i;
    } else if (IsGbkLeadByte(static_cast<unsigned char>(name[i])) && i + 1 < name.size() &&
               IsGbkTrailByte(static_cast<unsigned char>(name[i + 1]))) {
      i += 2;
    } else {
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

template <typename FindFolded>
std::filesystem::path Resolve(const std::filesystem::path& base, std::string_view gbkName,
                              FindFolded findFolded) {
  std::filesystem::path result = base;
  for (std::string_view part : SplitName(gbkName)) {
    if (part.empty() || part == ".") continue;
    const std::string wanted = GbkToUtf8(part);
    std::error_code ec;
    std::filesystem::path exact = result / wanted;
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
      result = std::move(exact);
      continue;
    }
    const std::string found = findFolded(result, AsciiLower(wanted));
    result /= found.empty() ? wanted : found;
  }
  return result;
}

}  // namespace

bool IsContainedName(std::string_view gbkName) {
  if (gbkName.empty() || gbkName.find('\0') != gbkName.npos) return false;
  // No Windows file name holds ":"; anywhere it names a drive or a data stream.
  if (gbkName.find(':') != gbkName.npos) return false;
  const std::vector<std::string_view> parts = SplitName(gbkName);
  if (parts.front().empty()) return false;
  bool namesEntry = false;
  for (std::string_view part : parts) {
    if (part == "..") return false;
    if (!part.empty() && part != ".") namesEntry = true;
  }
  return namesEntry;
}

std::filesystem::path ResolveName(const std::filesystem::path& base, std::string_view gbkName) {
  return Resolve(base, gbkName, ScanFolded);
}

std::filesystem::path ResolveName(const std::filesystem::path& base, std::string_view gbkName,
                                  TNameIndex& index) {
  return Resolve(base, gbkName,
                 [&index](const std::filesystem::path& dir, const std::string& folded) {
                   return index.Find(dir, folded);
                 });
}

}  // namespace pellucid
