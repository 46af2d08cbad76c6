#pragma once
// What pellucidsync-server offers: its reading of a published folder's update.txt (with the
// client's own list reader) and the packages beside it. No sockets, so it can be tested and
// fuzzed alone.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ListRollout.h"
#include "server/Reasons.h"

namespace pellucid::server {

struct TCatalogEntry {
  std::string Name;  // GBK, "\" separators, as the list gives it
  std::string Ver;
  std::string Size;
};

// What one reading of update.txt offers.
struct TCatalog {
  std::vector<TCatalogEntry> Entries;
  bool Readable = true;     // false: the client refuses this update.txt, so no entries are served
  std::string ListPayload;  // the list reply's payload: letter form, zlib-compressed
  // False when the list text is longer than the reply carries, or than it carries beside the
  // offered names: the reply then holds no entry, and only a client that fetches update.txt
  // gets the release.
  bool ReplyHoldsList = true;
  // Offered through the file command besides the packages: update.txt, its signature when
  // published, and every patch the list names. The first two are named in the list reply.
  std::vector<std::string> OtherFiles;
};

// Reads DIR/Download/update.txt; the list reply is DIR/Download/update.tcp as published when
// present and when it fits. Throws std::runtime_error naming what is wrong.
// moreOffers are named in the list reply after the list files (they are no files).
std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root,
                                            const std::vector<std::string>& moreOffers = {});
// Every file LoadCatalog reads, so that a catalog kept for reuse is dropped when one changes.
std::vector<std::filesystem::path> CatalogFiles(const std::filesystem::path& root);
// The TCP list text for the entries: "name&version&size#" per entry; below a full rollout the
// first record ends with "&&" and the rollout's word (its hash fields stay empty).
std::string ListText(const std::vector<TCatalogEntry>& entries, int rolloutPercent = kFullRollout);

// The file a request names: a listed package or one of the catalog's other files, inside
// DIR/Download, found there without regard to letter case. Nullopt, with why, when it is not
// offered.
std::optional<std::filesystem::path> OfferedPackage(const std::filesystem::path& root,
                                                    const TCatalog& catalog,
                                                    const std::string& gbkName, TDrop& why);

// Whether the folder can be served: a readable folder whose Download/update.txt loads, is a
// list the client reads. Empty when it can, else what is wrong.
std::string CheckRoot(const std::filesystem::path& root);

}  // namespace pellucid::server
