/*
 * Splits and counts byte texts and reads file versions; both version readers take the same block
 * from ReadVersionBlock and differ just in what they return without one.
 */
#include "toolkit/uSDK.h"

#include "toolkit/Gbk.h"
#include "toolkit/VersionResource.h"

namespace pellucid {

std::string TToolKit::GetField(std::string_view S, std::int32_t Index, char Delimiter) {
  if (Index < 0) return {};
  // The added leading delimiter makes field 0 like the others: for "a&b" and Index 1 the loop cuts
  // "&a&b" to "a&b", then to "b". An Index past the last field leaves rest empty.
  const std::string work = Delimiter + std::string(S);
  std::string_view rest = work;
  for (std::int32_t i = 0; i <= Index && !rest.empty(); ++i) {
    const std::size_t p = FindGbkChar(rest, Delimiter);
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  }
  const std::size_t end = FindGbkChar(rest, Delimiter);
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest);
}

std::int32_t TToolKit::CountSubStr(std::string_view SubStr, std::string_view S) {
  if (SubStr.size() > S.size()) return 0;
  std::int32_t count = 0;
  for (std::size_t i = 0; i + SubStr.size() <= S.size(); ++i) {
    if (S.compare(i, SubStr.size(), SubStr) == 0) ++count;
  }
  return count;
}

std::string TToolKit::GetFileVersion(const std::string& FileName) {
  const std::optional<std::string> block = ReadVersionBlock(FileName);
  return block ? FileVersionFromBlock(*block) : std::string("1.0.0.0");
}

std::string ReadFileVer(const std::string& FileName) {
  const std::optional<std::string> block = ReadVersionBlock(FileName);
  return block ? FileVersionFromBlock(*block) : std::string();
}

}  // namespace pellucid
