#include "protocol/PatchTags.h"

#include <algorithm>

#include "protocol/PackageNames.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr std::size_t kHashDigits = 64;
// Enough of the base hash to tell the patches of one file apart.
constexpr std::size_t kNameHashDigits = 16;

bool IsHexHash(std::string_view text) {
  return text.size() == kHashDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::string PatchesTagText(const std::vector<TListedPatch>& patches) {
  std::string text;
  for (const TListedPatch& p : patches) {
    if (!text.empty()) text += ' ';
    text += p.BaseHash + ' ' + std::to_string(p.Size) + ' ' + p.PatchHash + ' ' + p.Url;
  }
  return text;
}

std::vector<TListedPatch> ReadPatchesTag(std::string_view text) {
  const std::vector<std::string_view> words = Words(text);
  std::vector<TListedPatch> patches;
  for (std::size_t i = 0; i + 4 <= words.size(); i += 4) {
    const std::optional<std::int64_t> size = DecimalDigits<std::int64_t>(words[i + 1]);
    if (!IsHexHash(words[i]) || !size || !IsHexHash(words[i + 2])) continue;
    patches.push_back({std::string(words[i]), static_cast<std::uint64_t>(*size),
                       std::string(words[i + 2]), std::string(words[i + 3])});
  }
  return patches;
}

std::string PatchFileName(std::string_view packageName, std::string_view baseHash) {
  return ReplaceGbkText(packageName, kPackageExtension, {}) + "." +
         AsciiLower(baseHash.substr(0, kNameHashDigits)) + ".patch";
}

}  // namespace pellucid
