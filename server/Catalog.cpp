#include "server/Catalog.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "protocol/ListReply.h"
#include "protocol/Packet.h"
#include "protocol/PatchTags.h"
#include "protocol/UpdateListFormat.h"
#include "toolkit/FileNames.h"

namespace pellucid::server {

namespace {

constexpr const char* kTcpListFile = "update.tcp";

std::filesystem::path PackageDir(const std::filesystem::path& root) { return root / "Download"; }

bool IsInside(const std::filesystem::path& base, const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonicalBase = std::filesystem::weakly_canonical(base, ec);
  if (ec) return false;
  const auto canonicalPath = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto rel = canonicalPath.lexically_relative(canonicalBase);
  return !rel.empty() && *rel.begin() != "..";
}

// The TCP list form the publisher wrote beside update.txt (with hashes and signature), sent
// as it stands: the server never holds the key to sign a list of its own.
std::optional<std::string> PublishedListText(const std::filesystem::path& root) {
  std::ifstream in(PackageDir(root) / kTcpListFile, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<std::filesystem::path> CatalogFiles(const std::filesystem::path& root) {
  return {PackageDir(root) / kListFileName, PackageDir(root) / kTcpListFile,
          PackageDir(root) / kListSignatureName};
}

std::string ListText(const std::vector<TCatalogEntry>& entries, int rolloutPercent) {
  std::string text;
  for (const TCatalogEntry& e : entries) {
    const std::string word = text.empty() ? TcpRolloutWord(rolloutPercent) : std::string();
    text += e.Name + "&" + e.Ver + "&" + e.Size + (word.empty() ? "" : "&&" + word) + "#";
  }
  return text;
}

std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root,
                                            const std::vector<std::string>& moreOffers) {
  const std::filesystem::path listPath = PackageDir(root) / kListFileName;
  std::ifstream in(listPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + listPath.string());
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto catalog = std::make_shared<TCatalog>();
  // The client's own reader decides: a list it refuses is served as no entries, which it
  // then reports as it would over HTTP.
  std::optional<std::vector<TListEntry>> listed = ReadUpdateList(content);
  catalog->Readable = listed.has_value();
  for (TListEntry& entry : listed.value_or(std::vector<TListEntry>{})) {
    TCatalogEntry e{std::move(entry.FileName), std::move(entry.Ver), std::move(entry.Size)};
    // The separators of the list text cannot stand inside its fields.
    for (const std::string* field : {&e.Name, &e.Ver, &e.Size}) {
      if (field->find_first_of("&#") != std::string::npos) {
        throw std::runtime_error("update.txt entry " + std::to_string(catalog->Entries.size() + 1) +
                                 " holds '&' or '#'");
      }
    }
    for (const TListedPatch& patch : entry.Patches) {
      catalog->OtherFiles.push_back(PatchFileName(e.Name, patch.BaseHash));
    }
    catalog->Entries.push_back(std::move(e));
  }
  // The client splits the list text by characters: a field that ends in half a double-byte
  // character would swallow the separator after it.
  const std::vector<TListEntry> split = SplitTcpList(ListText(catalog->Entries));
  for (std::size_t i = 0; i < catalog->Entries.size(); ++i) {
    const TCatalogEntry& e = catalog->Entries[i];
    if (i >= split.size() || split[i].FileName != e.Name || split[i].Ver != e.Ver ||
        split[i].Size != e.Size) {
      throw std::runtime_error("update.txt entry " + std::to_string(i + 1) +
                               " ends a field in half a character");
    }
  }
  // The list made here offers the release to the same share as update.txt does.
  const TRollout rollout = HttpListRollout(content);
  if (rollout.State == TRollout::TState::Unreadable) {
    throw std::runtime_error("update.txt gives a rollout that is not a percent from 0 to 100");
  }
  std::string text = PublishedListText(root).value_or(std::string());
  if (text.empty() || text.size() > kMaxListText)
    text = ListText(catalog->Entries, rollout.Percent);
  std::vector<std::string> listFiles;
  std::vector<std::string> offers;
  if (catalog->Readable) {
    std::error_code ec;
    const bool signature =
        std::filesystem::is_regular_file(PackageDir(root) / kListSignatureName, ec);
    listFiles = ListFileOffers(signature);
    offers = ServerOffers(text.size(), signature, moreOffers);
  }
  TListReply reply = MakeListReply(text, offers);
  catalog->ReplyHoldsList = reply.HoldsList;
  catalog->ListPayload = std::move(reply.Payload);
  if (catalog->ListPayload.size() > kMaxPayload) throw std::runtime_error("list reply too long");
  catalog->OtherFiles.insert(catalog->OtherFiles.begin(), listFiles.begin(), listFiles.end());
  return catalog;
}

std::optional<std::filesystem::path> OfferedPackage(const std::filesystem::path& root,
                                                    const TCatalog& catalog,
                                                    const std::string& gbkName, TDrop& why) {
  bool listed = false;
  for (const TCatalogEntry& e : catalog.Entries) listed = listed || e.Name == gbkName;
  for (const std::string& other : catalog.OtherFiles) listed = listed || other == gbkName;
  if (!listed || !IsContainedName(gbkName)) {
    why = TDrop::FileNotOffered;
    return std::nullopt;
  }
  const std::filesystem::path base = PackageDir(root);
  std::filesystem::path path = ResolveName(base, gbkName);
  if (!IsInside(base, path)) {
    why = TDrop::FileOutsideFolder;
    return std::nullopt;
  }
  return path;
}

std::string CheckRoot(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec) || ::access(root.c_str(), R_OK | X_OK) != 0) {
    return root.string() + " is not a readable folder";
  }
  try {
    // Served, such a list offers nothing; at start-up it is surely a mistake.
    if (!LoadCatalog(root)->Readable) return "update.txt has no file count that the client reads";
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace pellucid::server
