#include "protocol/UpdateListFormat.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <utility>

#include "protocol/ListConnections.h"
#include "protocol/ListReport.h"
#include "protocol/ListRollout.h"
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

// The list's own tags, which carry no entry number.
constexpr std::array<std::string_view, 4> kListWords = {"FileCount", kRolloutTag, kReportUrlTag,
                                                        kConnectionsTag};
enum TListWord : std::size_t { kFileCount, kRollout, kReportUrl, kConnections };

// Entries cost memory even when their tags are missing: a count is believed only up to one
// entry per shortest tag pair ("<Ver1></Ver1>") that the block could hold.
constexpr std::size_t kShortestEntryBytes = [] {
  std::size_t shortest = std::string_view::npos;
  for (std::string_view word : kFieldWords) {
    shortest = std::min(shortest, 2 * word.size() + std::string_view("<1></1>").size());
  }
  return shortest;
}();

// What a tag of the list stands for: a list word, or a field word with an entry number.
struct TTagKey {
  bool ListWord = false;
  std::size_t Word = 0;    // index into kListWords or kFieldWords
  std::size_t Number = 0;  // of the entry; 0 for a list word
  bool operator==(const TTagKey&) const = default;
};

std::optional<TTagKey> KeyOf(const TTag& tag) {
  if (tag.Number == 0) {
    const auto word = std::find(kListWords.begin(), kListWords.end(), tag.Word);
    if (word == kListWords.end()) return std::nullopt;
    return TTagKey{true, static_cast<std::size_t>(word - kListWords.begin()), 0};
  }
  if (tag.Number > kMaxListEntries) return std::nullopt;
  const auto word = std::find(kFieldWords.begin(), kFieldWords.end(), tag.Word);
  if (word == kFieldWords.end()) return std::nullopt;
  return TTagKey{false, static_cast<std::size_t>(word - kFieldWords.begin()), tag.Number};
}

// The tags of the block that stand outside every value, found in one pass each: an opening
// tag with its closing tag somewhere after it begins a value that runs to the next such
// closing tag, and whatever stands in a value is text, never a tag. So no entry's text can
// open, close or stand for a field of another entry or a tag of the list's own.
class TTagWalk {
 public:
  explicit TTagWalk(std::string_view block) : block_(block) {
    ForEachTag(block, [this](const TTag& tag) {
      const std::optional<TTagKey> key = KeyOf(tag);
      if (key && tag.Closing) LastClose(*key) = static_cast<std::uint32_t>(tag.Position);
    });
  }

  // f(key, tag, closesValue) for every tag outside a value and for the closing tag of every
  // value; closesValue tells the latter.
  template <typename F>
  void Walk(F&& f) const {
    std::optional<TTagKey> inside;
    ForEachTag(block_, [&](const TTag& tag) {
      const std::optional<TTagKey> key = KeyOf(tag);
      if (!key) return;
      if (inside) {
        if (tag.Closing && *key == *inside) {
          inside.reset();
          f(*key, tag, true);
        }
        return;
      }
      f(*key, tag, false);
      if (!tag.Closing && LastCloseOf(*key) > tag.Position) inside = key;
    });
  }

 private:
  std::uint32_t& LastClose(const TTagKey& key) {
    if (key.ListWord) return lastListClose_[key.Word];
    std::vector<std::uint32_t>& closes = lastFieldClose_[key.Word];
    if (closes.size() <= key.Number) closes.resize(key.Number + 1, 0);
    return closes[key.Number];
  }
  std::size_t LastCloseOf(const TTagKey& key) const {
    if (key.ListWord) return lastListClose_[key.Word];
    const std::vector<std::uint32_t>& closes = lastFieldClose_[key.Word];
    return key.Number < closes.size() ? closes[key.Number] : 0;
  }

  std::string_view block_;
  // 1-based positions of the last closing tag of each key, 0 for none; positions within a
  // block of at most kMaxBlockBytes.
  std::array<std::uint32_t, kListWords.size()> lastListClose_{};
  std::array<std::vector<std::uint32_t>, kFieldWords.size()> lastFieldClose_;
};

// The first positions of the list's tags outside values, taken in one walk per lookup kind:
// the list's own tags first, then the field tags of entries 1 to the count in arrays indexed by
// entry number, so that reading the entries in order walks memory in order.
class TTagIndex {
 public:
  explicit TTagIndex(std::string_view block) : block_(block), walk_(block) {
    walk_.Walk([this](const TTagKey& key, const TTag& tag, bool closesValue) {
      if (!key.ListWord) return;
      TListTag& found = list_[key.Word];
      if (!tag.Closing) {
        if (found.Open == 0) found.Open = tag.Position;
        return;
      }
      if (found.Close == 0) found.Close = tag.Position;
      // Values never nest: the first value of the word is the first opening tag's.
      if (closesValue && found.ValueClose == 0) found.ValueClose = tag.Position;
    });
  }

  std::string_view CountText() const {
    const TListTag& count = list_[kFileCount];
    return BetweenPositions(block_, count.Open, kListWords[kFileCount].size() + 2, count.Close);
  }

  // The list tag's value as one opening tag and the next closing tag give it.
  TListTagText Tag(TListWord word) const {
    const TListTag& tag = list_[word];
    if (tag.Open == 0) return {};
    const std::size_t from = tag.Open - 1 + kListWords[word].size() + 2;
    if (tag.ValueClose == 0) return {true, false, block_.substr(std::min(from, block_.size()))};
    return {true, true, block_.substr(from, tag.ValueClose - 1 - from)};
  }

  void IndexEntries(std::size_t count) {
    for (auto& positions : open_) positions.assign(count + 1, 0);
    for (auto& positions : close_) positions.assign(count + 1, 0);
    walk_.Walk([this, count](const TTagKey& key, const TTag& tag, bool) {
      if (key.ListWord || key.Number > count) return;
      auto& positions = tag.Closing ? close_ : open_;
      std::uint32_t& first = positions[key.Word][key.Number];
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
  struct TListTag {
    std::size_t Open = 0;        // 1-based, 0: none
    std::size_t Close = 0;       // the first closing tag outside values
    std::size_t ValueClose = 0;  // the closing tag that ends the first opening tag's value
  };

  std::string_view block_;
  TTagWalk walk_;
  std::array<TListTag, kListWords.size()> list_{};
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

TListTagText HttpListTag(std::string_view listText, std::string_view word) {
  const auto known = std::find(kListWords.begin(), kListWords.end(), word);
  const std::string_view block = ListBlock(listText);
  if (known == kListWords.end() || block.empty()) return {};
  return TTagIndex(block).Tag(static_cast<TListWord>(known - kListWords.begin()));
}

std::string EntryNameRefusal(std::string_view fileName) {
  if (FindGbkChar(fileName, '<') == std::string_view::npos &&
      FindGbkChar(fileName, '>') == std::string_view::npos) {
    return {};
  }
  return "the name holds \"<\" or \">\", which no Windows file name holds: not fetched";
}

bool ForEachListEntry(std::string_view text, const std::function<void(std::size_t)>& begin,
                      const std::function<void(TListEntry&&)>& each,
                      const std::function<void(TRefusedEntry&&)>& refused) {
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
      std::string name(TrimControls(index.Field(kFileName, i)));
      if (std::string why = EntryNameRefusal(name); !why.empty()) {
        if (refused) refused({i, std::move(name), std::move(why)});
        continue;
      }
      each({std::move(name), std::string(index.Field(kVer, i)), std::string(index.Field(kSize, i)),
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

std::optional<std::vector<TListEntry>> ReadUpdateList(std::string_view text,
                                                      std::vector<TRefusedEntry>* refused) {
  std::vector<TListEntry> entries;
  const bool read = ForEachListEntry(
      text, [&](std::size_t count) { entries.reserve(count); },
      [&](TListEntry&& entry) { entries.push_back(std::move(entry)); },
      [&](TRefusedEntry&& entry) {
        if (refused) refused->push_back(std::move(entry));
      });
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
