#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "app/UpdateRun.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::size_t kMaxUrl = 255;
// Longer than any tag the parser looks up ("</FileName2147483647>"), so a lone "<" costs
// a bounded look-ahead.
constexpr std::size_t kMaxTag = 32;
constexpr std::string_view kClientExeName = "sorvantdesk.exe";

// Byte length of the GBK character at i, as FindGbkText steps.
std::size_t CharLength(std::string_view s, std::size_t i) {
  return IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

// 1-based position of the first occurrence of needle, or 0.
std::size_t FirstPosition(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t p = FindGbkText(s, needle);
  return p == std::string_view::npos ? 0 : p + 1;
}

// The text between a start tag found at 1-based position a (0: none) of the given length
// and an end tag found at 1-based position b (0: none).
std::string BetweenPositions(std::string_view s, std::size_t a, std::size_t startLength,
                             std::size_t b) {
  std::size_t from = a + startLength;
  std::size_t count = b > from ? b - from : 0;
  // A start before the text begins at its first character, keeping the count.
  if (from == 0) from = 1;
  if (count == 0 || from > s.size()) return {};
  return std::string(s.substr(from - 1, count));
}

// The first position of every tag ("<Word>" or "</Word>", plain ASCII) of a block, found in
// one pass at character boundaries.
class TTagIndex {
 public:
  explicit TTagIndex(std::string_view block) : block_(block) {
    for (std::size_t i = 0; i < block.size(); i += CharLength(block, i)) {
      if (block[i] != '<') continue;
      std::size_t limit = std::min(block.size(), i + kMaxTag);
      for (std::size_t j = i + 1; j < limit; ++j) {
        auto c = static_cast<unsigned char>(block[j]);
        if (c == '>') {
          first_.try_emplace(block.substr(i, j - i + 1), i + 1);
          break;
        }
        if (c == '<' || c >= 0x80) break;
      }
    }
  }

  std::size_t Position(std::string_view tag) const {
    auto it = first_.find(tag);
    return it == first_.end() ? 0 : it->second;
  }

  // ExtractBetween over the block, with the positions taken from the index.
  std::string Between(std::string_view startTag, std::string_view endTag) const {
    return BetweenPositions(block_, Position(startTag), startTag.size(), Position(endTag));
  }

 private:
  std::string_view block_;
  std::unordered_map<std::string_view, std::size_t> first_;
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

std::string FieldOf(const TTagIndex& index, const char* word, const std::string& number) {
  std::string tail = number + ">";
  return index.Between(std::string("<") + word + tail, std::string("</") + word + tail);
}

}  // namespace

std::string TUpdateRun::ExtractBetween(const std::string& S, const std::string& StartTag,
                                       const std::string& EndTag) {
  return BetweenPositions(S, FirstPosition(S, StartTag), StartTag.size(), FirstPosition(S, EndTag));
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
    const std::string block = ExtractBetween(Text, "[update]", "[/update]");
    if (block.empty()) return false;
    const TTagIndex index(block);
    const std::optional<std::int32_t> count =
        ParseCount(index.Between("<FileCount>", "</FileCount>"));
    if (!count || *count == 0) return false;
    // Every entry costs memory even when its tags are missing: a count beyond the size of
    // the block is no list.
    if (*count > 0 && static_cast<std::size_t>(*count) > block.size()) return false;

    std::vector<TUpdate> entries;
    for (std::int32_t i = 1; i <= *count; ++i) {
      const std::string number = std::to_string(i);
      FEntry.FileName = std::string(TrimControls(FieldOf(index, "FileName", number)));
      FEntry.Ver = FieldOf(index, "Ver", number);
      FEntry.Size = FieldOf(index, "Size", number);
      FEntry.Url = FieldOf(index, "Url", number).substr(0, kMaxUrl);
      entries.push_back({FEntry.FileName, FEntry.Ver, FEntry.Size, FEntry.Url, false});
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
