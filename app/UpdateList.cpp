#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>

#include "app/UpdateRun.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::size_t kMaxUrl = 255;
constexpr std::string_view kClientExeName = "sorvantdesk.exe";

// Byte length of the GBK character at i, as FindGbkText steps.
std::size_t CharLength(std::string_view s, std::size_t i) {
  return IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

// 1-based position of the first occurrence of needle at a character boundary, or 0.
std::size_t FirstPosition(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  for (std::size_t i = 0; i < s.size(); i += CharLength(s, i)) {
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

std::string_view BetweenTags(std::string_view s, std::string_view startTag,
                             std::string_view endTag) {
  return BetweenPositions(s, FirstPosition(s, startTag), startTag.size(), FirstPosition(s, endTag));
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
  for (std::size_t i = 0; i < block.size(); i += CharLength(block, i)) {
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
    while (j < block.size() && j - digitStart <= kMaxDigits && isDigit(block[j])) {
      tag.Number = tag.Number * 10 + static_cast<std::size_t>(block[j] - '0');
      ++j;
    }
    const bool leadingZero = j > digitStart && block[digitStart] == '0';
    if (tag.Word.empty() || tag.Word.size() > kMaxWord || j - digitStart > kMaxDigits ||
        leadingZero || j >= block.size() || block[j] != '>') {
      continue;
    }
    f(tag);
  }
}

constexpr std::array<std::string_view, 4> kFieldWords = {"FileName", "Ver", "Size", "Url"};
enum TField : std::size_t { kFileName, kVer, kSize, kUrl };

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
      std::size_t& first =
          positions[static_cast<std::size_t>(word - kFieldWords.begin())][tag.Number];
      if (first == 0) first = tag.Position;
    });
  }

  // ExtractBetween(block, "<Word" i ">", "</Word" i ">") with the positions of the index.
  std::string_view Field(TField field, std::size_t i) const {
    const std::size_t startLength =
        kFieldWords[field].size() + std::to_string(i).size() + std::string_view("<>").size();
    return BetweenPositions(block_, open_[field][i], startLength, close_[field][i]);
  }

 private:
  std::string_view block_;
  std::size_t countOpen_ = 0;
  std::size_t countClose_ = 0;
  std::array<std::vector<std::size_t>, kFieldWords.size()> open_;
  std::array<std::vector<std::size_t>, kFieldWords.size()> close_;
};

// The text after the last "\\" or "/" that is not the trail byte of a double-byte character.
std::string_view FileNamePart(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); i += CharLength(path, i)) {
    if (path[i] == '\\' || path[i] == '/') start = i + 1;
  }
  return path.substr(start);
}

std::optional<std::int32_t> ParseCount(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string TUpdateRun::ExtractBetween(const std::string& S, const std::string& StartTag,
                                       const std::string& EndTag) {
  return std::string(BetweenTags(S, StartTag, EndTag));
}

std::string TUpdateRun::ReplaceAll(const std::string& S, const std::string& Old,
                                   const std::string& New) {
  if (Old.empty()) return S;
  std::string result;
  result.reserve(S.size());
  std::size_t i = 0;
  while (i < S.size()) {
    if (S.compare(i, Old.size(), Old) == 0) {
      result += New;
      i += Old.size();
      continue;
    }
    std::size_t length = CharLength(S, i);
    result.append(S, i, length);
    i += length;
  }
  return result;
}

bool TUpdateRun::ParseUpdateList(const std::string& Text) {
  if (!FUpdateList) return false;
  try {
    const std::string_view block = BetweenTags(Text, "[update]", "[/update]");
    if (block.empty()) return false;
    TTagIndex index(block);
    const std::optional<std::int32_t> count = ParseCount(index.CountText());
    if (!count || *count == 0) return false;
    // Every entry costs memory even when its tags are missing: a count beyond the size of
    // the block is no list.
    if (*count > 0 && static_cast<std::size_t>(*count) > block.size()) return false;

    std::vector<TUpdate> entries;
    if (*count > 0) {
      const auto n = static_cast<std::size_t>(*count);
      index.IndexEntries(n);
      entries.reserve(n);
      for (std::size_t i = 1; i <= n; ++i) {
        FEntry.FileName = std::string(TrimControls(index.Field(kFileName, i)));
        FEntry.Ver = index.Field(kVer, i);
        FEntry.Size = index.Field(kSize, i);
        FEntry.Url = index.Field(kUrl, i).substr(0, kMaxUrl);
        entries.push_back({FEntry.FileName, FEntry.Ver, FEntry.Size, FEntry.Url, false});
      }
    }
    FUpdateList->insert(FUpdateList->end(), std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TUpdateRun::ParseTcpList(const std::string& Text) {
  std::size_t recordStart = 0;
  for (std::size_t i = 0; i < Text.size(); i += CharLength(Text, i)) {
    if (Text[i] != '#') continue;
    if (!FUpdateList) return;
    const std::string_view record(Text.data() + recordStart, i - recordStart);
    recordStart = i + 1;
    FUpdateList->push_back({TToolKit::GetField(record, 0, '&'),
                            TToolKit::GetField(record, 1, '&'),
                            TToolKit::GetField(record, 2, '&'),
                            {},
                            false});
    ShowEntry(FUpdateList->back());
  }
}

bool TUpdateRun::ShowEntry(const TUpdate& Entry) {
  const std::string name = ReplaceAll(Entry.FileName, ".Zzip", "");
  const std::string lowerName = AsciiLower(name);
  if (FindGbkText(lowerName, kClientExeName) != std::string::npos) {
    if (lowerName != AsciiLower(FileNamePart(FClientExe))) return false;
  }
  AddListRow(name, Entry.Size, Entry.Ver);
  return true;
}

void TUpdateRun::AddListRow(const std::string& Name, const std::string& Size,
                            const std::string& Ver) {
  view_.AddListRow(Name, Size, Ver);
}

}  // namespace pellucid
