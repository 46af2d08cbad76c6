#include "protocol/UpdateListFormat.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::size_t kMaxUrl = 255;

// 1-based position of the first occurrence of needle at a character boundary, or 0.
std::size_t FirstPosition(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  for (std::size_t i = 0; i < s.size(); i += GbkCharLength(s, i)) {
    if (s[i] == needle.front() && s.substr(i, needle.size()) == needle) return i + 1;
  }
  return 0;
}

// The text between a start tag found at 1-based position a (0: none) of the given length
// and an end tag found at 1-based position b (0: none).
std::string_view BetweenPositions(std::string_view s, std::size_t a, std::size_t startLength,
                                  std::size_t b) {
  std::size_t from = a + startLength;
  std::size_t count = b > from ? b - from : 0;
  // A start before the text begins at its first character, keeping the count.
  if (from == 0) from = 1;
  if (count == 0 || from > s.size()) return {};
  return s.substr(from - 1, count);
}

// One tag of the list: "<" or "</", a word, an entry number written without leading zeros
// (0: none), ">".
struct TTag {
  bool Closing = false;
  std::string_view Word;
  std::size_t Number = 0;
  std::size_t Position = 0;  // 1-based
};

// Calls f for every tag of the block that starts at a character boundary, in one pass.
template <typename F>
void ForEachTag(std::string_view block, F&& f) {
  constexpr std::size_t kMaxWord = 16;
  constexpr std::size_t kMaxDigits = 10;  // no count reaches eleven digits
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < block.size(); i += GbkCharLength(block, i)) {
    if (block[i] != '<') continue;
    TTag tag;
    tag.Position = i + 1;
    std::size_t j = i + 1;
    if (j < block.size() && block[j] == '/') {
      tag.Closing = true;
      ++j;
    }
    const std::size_t wordStart = j;
    while (j < block.size() && j - wordStart <= kMaxWord && isLetter(block[j])) ++j;
    tag.Word = block.substr(wordStart, j - wordStart);
    const std::size_t digitStart = j;
    while (j < block.size() && j - digitStart <= kMaxDigits && isDigit(block[j])) ++j;
    const bool leadingZero = j > digitStart && block[digitStart] == '0';
    if (tag.Word.empty() || tag.Word.size() > kMaxWord || j - digitStart > kMaxDigits ||
        leadingZero || j >= block.size() || block[j] != '>') {
      continue;
    }
    // At most kMaxDigits digits: the value fits.
    tag.Number = static_cast<std::size_t>(
        DecimalDigits<std::int64_t>(block.substr(digitStart, j - digitStart)).value_or(0));
    f(tag);
  }
}

constexpr std::array<std::string_view, 7> kFieldWords = {
    "FileName", "Ver", "Size", "Url", kPackageHashTag, kFileHashTag, kPatchesTag};
enum TField : std::size_t { kFileName, kVer, kSize, kUrl, kPackageHash, kFileHash, kPatches };

// Entries cost memory even when their tags are missing: a count is believed only up to one
// entry per shortest tag pair ("<Ver1></Ver1>") that the block could hold.
constexpr std::size_t kShortestEntryBytes = [] {
  std::size_t shortest = std::string_view::npos;
  for (std::string_view word : kFieldWords) {
    shortest = std::min(shortest, 2 * word.size() + std::string_view("<1></1>").size());
  }
  return shortest;
}();

// The first positions of the list's tags, taken in one pass per lookup kind: the count tags
// first, then the field tags of entries 1 to the count in arrays indexed by entry number, so
// that reading the entries in order walks memory in order.
class TTagIndex {
 public:
  explicit TTagIndex(std::string_view block) : block_(block) {
    ForEachTag(block, [this](const TTag& tag) {
      if (tag.Word != "FileCount" || tag.Number != 0) return;
      std::size_t& first = tag.Closing ? countClose_ : countOpen_;
      if (first == 0) first = tag.Position;
    });
  }

  std::string_view CountText() const {
    return BetweenPositions(block_, countOpen_, std::string_view("<FileCount>").size(),
                            countClose_);
  }

  void IndexEntries(std::size_t count) {
    for (auto& positions : open_) positions.assign(count + 1, 0);
    for (auto& positions : close_) positions.assign(count + 1, 0);
    ForEachTag(block_, [this, count](const TTag& tag) {
      if (tag.Number == 0 || tag.Number > count) return;
      const auto word = std::find(kFieldWords.begin(), kFieldWords.end(), tag.Word);
      if (word == kFieldWords.end()) return;
      auto& positions = tag.Closing ? close_ : open_;
      std::uint32_t& first =
          positions[static_cast<std::size_t>(word - kFieldWords.begin())][tag.Number];
      if (first == 0) first = static_cast<std::uint32_t>(tag.Position);
    });
  }

  // BetweenTags(block, "<Word" i ">", "</Word" i ">") with the positions of the index.
  std::string_view Field(TField field, std::size_t i) const {
    const std::size_t startLength =
        kFieldWords[field].size() + std::to_string(i).size() + std::string_view("<>").size();
    return BetweenPositions(block_, open_[field][i], startLength, close_[field][i]);
  }

 private:
  std::string_view block_;
  std::size_t countOpen_ = 0;
  std::size_t countClose_ = 0;
  // Positions within a block of at most kMaxBlockBytes: half the room of std::size_t.
  std::array<std::vector<std::uint32_t>, kFieldWords.size()> open_;
  std::array<std::vector<std::uint32_t>, kFieldWords.size()> close_;
};

constexpr std::size_t kMaxBlockBytes = UINT32_MAX;

std::string_view ListBlock(std::string_view text) {
  const std::string_view block = BetweenTags(text, "[update]", "[/update]");
  return block.size() <= kMaxBlockBytes ? block : std::string_view();
}

std::optional<std::int32_t> HonouredCount(std::string_view block, const TTagIndex& index) {
  const std::optional<std::int32_t> count = DecimalInteger<std::int32_t>(index.CountText());
  if (!count || *count == 0) return std::nullopt;
  if (*count > 0 && static_cast<std::size_t>(*count) >
                        std::min(block.size() / kShortestEntryBytes, kMaxListEntries)) {
    return std::nullopt;
  }
  return count;
}

}  // namespace

std::string_view BetweenTags(std::string_view s, std::string_view startTag,
                             std::string_view endTag) {
  return BetweenPositions(s, FirstPosition(s, startTag), startTag.size(), FirstPosition(s, endTag));
}

std::string ListRefusal(std::string_view text) {
  const std::string_view block = ListBlock(text);
  if (block.empty()) return "no [update] block";
  const TTagIndex index(block);
  const std::optional<std::int32_t> count = DecimalInteger<std::int32_t>(index.CountText());
  if (!count) return "the file count is not a number";
  if (*count == 0) return "the file count is 0";
  if (*count > 0 && static_cast<std::size_t>(*count) > kMaxListEntries) {
    return "more than " + std::to_string(kMaxListEntries) + " files";
  }
  if (!HonouredCount(block, index)) return "more files counted than the list holds";
  return {};
}

std::optional<std::int32_t> UpdateListCount(std::string_view text) {
  const std::string_view block = ListBlock(text);
  if (block.empty()) return std::nullopt;
  return HonouredCount(block, TTagIndex(block));
}

bool ForEachListEntry(std::string_view text, const std::function<void(std::size_t)>& begin,
                      const std::function<void(TListEntry&&)>& each) {
  try {
    const std::string_view block = ListBlock(text);
    if (block.empty()) return false;
    TTagIndex index(block);
    const std::optional<std::int32_t> count = HonouredCount(block, index);
    if (!count) return false;
    const auto n = *count < 0 ? std::size_t{0} : static_cast<std::size_t>(*count);
    index.IndexEntries(n);
    begin(n);
    for (std::size_t i = 1; i <= n; ++i) {
      each({std::string(TrimControls(index.Field(kFileName, i))), std::string(index.Field(kVer, i)),
            std::string(index.Field(kSize, i)),
            std::string(index.Field(kUrl, i).substr(0, kMaxUrl)),
            std::string(index.Field(kPackageHash, i)), std::string(index.Field(kFileHash, i)),
            ReadPatchesTag(index.Field(kPatches, i))});
    }
    return true;
  } catch (const std::exception&) {
    // Running out of memory on a list is a list that cannot be read, not a crash.
    return false;
  }
}

std::optional<std::vector<TListEntry>> ReadUpdateList(std::string_view text) {
  std::vector<TListEntry> entries;
  const bool read = ForEachListEntry(
      text, [&](std::size_t count) { entries.reserve(count); },
      [&](TListEntry&& entry) { entries.push_back(std::move(entry)); });
  if (!read) return std::nullopt;
  return entries;
}

std::vector<TListEntry> SplitTcpList(std::string_view text) {
  std::vector<TListEntry> entries;
  std::size_t recordStart = 0;
  for (std::size_t i = 0; i < text.size(); i += GbkCharLength(text, i)) {
    if (text[i] != '#') continue;
    const std::string_view record = text.substr(recordStart, i - recordStart);
    recordStart = i + 1;
    entries.push_back({TToolKit::GetField(record, 0, '&'),
                       TToolKit::GetField(record, 1, '&'),
                       TToolKit::GetField(record, 2, '&'),
                       {},
                       TToolKit::GetField(record, 3, '&'),
                       TToolKit::GetField(record, 4, '&')});
  }
  return entries;
}

}  // namespace pellucid
