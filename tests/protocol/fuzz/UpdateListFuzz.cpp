// Any bytes as update.txt. The list reader indexes its tags in passes over the block; every
// entry must be what a plain walk of its tags gives, and every refused one must hold "<" or
// ">". Whatever list pellucidsync-server serves must reach the client over TCP with the entries
// and the rollout it reads over HTTP, in the reply or, when the reply cannot hold it, as
// update.txt.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ListReply.h"
#include "protocol/ListRollout.h"
#include "protocol/UpdateListFormat.h"
#include "server/Catalog.h"
#include "toolkit/Gbk.h"

namespace {

namespace fs = std::filesystem;
using pellucid::BetweenTags;
using pellucid::TListEntry;

// Checking more entries the slow way only repeats the same comparisons.
constexpr std::size_t kEntriesChecked = 64;

constexpr std::string_view kWords[] = {"FileName", "Ver", "Size", "Url"};

// The tag at i ("<Word7>", "</Word7>"), or empty when none starts there: a word of letters, a
// number without leading zeros up to the most entries a list may have (none for the count and
// the rollout), ">".
std::string TagAt(std::string_view block, std::size_t i, bool& closing, std::string& key) {
  std::size_t j = i + 1;
  closing = j < block.size() && block[j] == '/';
  if (closing) ++j;
  const std::size_t word = j;
  while (j < block.size() && std::isalpha(static_cast<unsigned char>(block[j])) != 0) ++j;
  const std::size_t digits = j;
  while (j < block.size() && std::isdigit(static_cast<unsigned char>(block[j])) != 0) ++j;
  if (j >= block.size() || block[j] != '>' || j == word || j - digits > 10) return {};
  if (j > digits && block[digits] == '0') return {};
  const std::string name(block.substr(word, digits - word));
  const std::string number(block.substr(digits, j - digits));
  const bool known =
      number.empty()
          ? name == "FileCount" || name == pellucid::kRolloutTag
          : (std::stoull(number) <= pellucid::kMaxListEntries &&
             (std::find(std::begin(kWords), std::end(kWords), name) != std::end(kWords) ||
              name == pellucid::kPackageHashTag || name == pellucid::kFileHashTag ||
              name == pellucid::kPatchesTag));
  if (!known) return {};
  key = name + number;
  return std::string(block.substr(i, j + 1 - i));
}

// Each key's first opening and first closing tag outside values, 1-based (0: none), by a plain
// walk: an opening tag begins a value when its closing tag stands later in the block, and the
// walk goes on after the first such closing tag.
std::map<std::string, std::pair<std::size_t, std::size_t>> FirstTags(std::string_view block) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> first;
  for (std::size_t i = 0; i < block.size(); i += pellucid::GbkCharLength(block, i)) {
    if (block[i] != '<') continue;
    bool closing = false;
    std::string key;
    const std::string tag = TagAt(block, i, closing, key);
    if (tag.empty()) continue;
    auto& [open, close] = first[key];
    std::size_t& position = closing ? close : open;
    if (position == 0) position = i + 1;
    if (closing) continue;
    const std::string closeTag = "</" + key + ">";
    for (std::size_t j = i + tag.size(); j < block.size(); j += pellucid::GbkCharLength(block, j)) {
      if (block.substr(j, closeTag.size()) != closeTag) continue;
      if (close == 0) close = j + 1;
      i = j + closeTag.size() - 1;  // the loop steps over the tag's last byte
      break;
    }
  }
  return first;
}

std::string Field(std::string_view block,
                  const std::map<std::string, std::pair<std::size_t, std::size_t>>& first,
                  std::string_view word, std::size_t i) {
  const std::string key = std::string(word) + std::to_string(i);
  const auto found = first.find(key);
  if (found == first.end()) return {};
  const auto [open, close] = found->second;
  std::size_t from = open + key.size() + 2;
  const std::size_t count = close > from ? close - from : 0;
  if (from == 0) from = 1;
  if (count == 0 || from > block.size()) return {};
  return std::string(block.substr(from - 1, count));
}

void CompareWithTagWalk(std::string_view text, const std::vector<TListEntry>& entries,
                        const std::vector<pellucid::TRefusedEntry>& refused) {
  const std::string_view block = BetweenTags(text, "[update]", "[/update]");
  const auto first = FirstTags(block);
  std::size_t taken = 0;
  std::size_t refusedAt = 0;
  for (std::size_t i = 1; i <= std::min(entries.size() + refused.size(), kEntriesChecked); ++i) {
    const std::string name =
        std::string(pellucid::TrimControls(Field(block, first, "FileName", i)));
    if (refusedAt < refused.size() && refused[refusedAt].Number == i) {
      if (refused[refusedAt].FileName != name || pellucid::EntryNameRefusal(name).empty()) {
        __builtin_trap();
      }
      ++refusedAt;
      continue;
    }
    const TListEntry& e = entries[taken++];
    if (e.FileName != name || e.Ver != Field(block, first, "Ver", i) ||
        e.Size != Field(block, first, "Size", i) ||
        e.Url != Field(block, first, "Url", i).substr(0, 255)) {
      __builtin_trap();
    }
  }
  // The rollout as the same walk finds it.
  const auto rollout = first.find(std::string(pellucid::kRolloutTag));
  if ((rollout != first.end() && rollout->second.first != 0) !=
      pellucid::HttpListTag(text, pellucid::kRolloutTag).Found) {
    __builtin_trap();
  }
}

struct TServed {
  bool Refused = true;
  bool ReplyHoldsList = true;
  pellucid::TListReplyText Reply;
};

// The list reply pellucidsync-server serves for update.txt.
TServed ServedOverTcp(std::string_view text) {
  static const fs::path root = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("pellucidsync-listfuzz-" + std::to_string(getpid()));
    fs::create_directories(dir / "Download");
    return dir;
  }();
  {
    std::ofstream out(root / "Download" / "update.txt", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  TServed served;
  try {
    const auto catalog = pellucid::server::LoadCatalog(root);
    served.ReplyHoldsList = catalog->ReplyHoldsList;
    served.Reply = pellucid::ReadListReply(catalog->ListPayload);
    served.Refused = false;
  } catch (const std::runtime_error&) {
  }
  return served;
}

void CompareOverTcp(std::string_view text, const std::vector<TListEntry>& entries) {
  const TServed reply = ServedOverTcp(text);
  if (reply.Refused) return;
  const std::string& served = reply.Reply.Text;
  // Too long for the reply: it holds no entry and names update.txt, which the client fetches
  // and reads as over HTTP.
  if (!reply.ReplyHoldsList) {
    const auto& offers = reply.Reply.Offers;
    if (!served.empty() ||
        std::find(offers.begin(), offers.end(), pellucid::kListFileName) == offers.end()) {
      __builtin_trap();
    }
    return;
  }
  const std::vector<TListEntry> received = pellucid::SplitTcpList(served);
  if (received.size() != entries.size()) __builtin_trap();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (received[i].FileName != entries[i].FileName || received[i].Ver != entries[i].Ver ||
        received[i].Size != entries[i].Size) {
      __builtin_trap();
    }
  }
  // Both transports offer the release to the same share of installations.
  if (!entries.empty() &&
      pellucid::HttpListRollout(text).Percent != pellucid::TcpListRollout(served).Percent) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<pellucid::TRefusedEntry> refused;
  const auto entries = pellucid::ReadUpdateList(text, &refused);
  const auto count = pellucid::UpdateListCount(text);
  if (entries.has_value() != count.has_value()) __builtin_trap();
  // A list the client refuses is served as no entries.
  CompareOverTcp(text, entries.value_or(std::vector<TListEntry>{}));
  if (!entries) return 0;
  const std::size_t read = entries->size() + refused.size();
  if (*count < 0 ? read != 0 : read != static_cast<std::size_t>(*count)) __builtin_trap();
  CompareWithTagWalk(text, *entries, refused);
  return 0;
}
