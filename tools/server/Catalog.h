#pragma once
// What pellucidsync-server offers: its reading of a published folder's update.txt (with the
// client's own list reader) and the packages beside it. No sockets, so it can be tested and
// fuzzed alone.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/server/Reasons.h"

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
};

// Reads DIR/Download/update.txt; the list reply is DIR/Download/update.tcp as published when
// present. Throws std::runtime_error naming what is wrong.
std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root);
// Every file LoadCatalog reads, so that a catalog kept for reuse is dropped when one changes.
std::vector<std::filesystem::path> CatalogFiles(const std::filesystem::path& root);
// The TCP list text for the entries: "name&version&size#" per entry.
std::string ListText(const std::vector<TCatalogEntry>& entries);

// The package a file request names: listed in the catalog, inside DIR/Download, found there
// without regard to letter case. Nullopt, with why, when it is not offered.
std::optional<std::filesystem::path> OfferedPackage(const std::filesystem::path& root,
                                                    const TCatalog& catalog,
                                                    const std::string& gbkName, TDrop& why);

// Whether the folder can be served: a readable folder whose Download/update.txt loads, is a
// list the client reads and fits the list reply. Empty when it can, else what is wrong.
std::string CheckRoot(const std::filesystem::path& root);

}  // namespace pellucid::server
