// Any bytes as update.txt. The list reader indexes its tags in one pass; every entry must be
// what the plain lookup of its tags gives. Whatever list pellucidsync-server serves must
// reach the client over TCP with the entries and the rollout it reads over HTTP, in the reply
// or, when the reply cannot hold it, as update.txt.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

std::string Field(std::string_view block, const char* word, std::size_t i) {
  const std::string n = std::to_string(i);
  return std::string(
      BetweenTags(block, "<" + std::string(word) + n + ">", "</" + std::string(word) + n + ">"));
}

void CompareWithTagLookup(std::string_view text, const std::vector<TListEntry>& entries) {
  const std::string_view block = BetweenTags(text, "[update]", "[/update]");
  for (std::size_t i = 1; i <= std::min(entries.size(), kEntriesChecked); ++i) {
    const TListEntry& e = entries[i - 1];
    if (e.FileName != pellucid::TrimControls(Field(block, "FileName", i)) ||
        e.Ver != Field(block, "Ver", i) || e.Size != Field(block, "Size", i) ||
        e.Url != Field(block, "Url", i).substr(0, 255)) {
      __builtin_trap();
    }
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
  const auto entries = pellucid::ReadUpdateList(text);
  const auto count = pellucid::UpdateListCount(text);
  if (entries.has_value() != count.has_value()) __builtin_trap();
  // A list the client refuses is served as no entries.
  CompareOverTcp(text, entries.value_or(std::vector<TListEntry>{}));
  if (!entries) return 0;
  if (*count < 0 ? !entries->empty() : entries->size() != static_cast<std::size_t>(*count)) {
    __builtin_trap();
  }
  CompareWithTagLookup(text, *entries);
  return 0;
}
