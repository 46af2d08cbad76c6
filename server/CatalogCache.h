#pragma once
// The catalog of a published folder, read again only when a file it is made from has changed: every
// client asks for the list as it connects, and reading, checking and compressing it for each of
// thousands at once cost more than their transfers.
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "server/Catalog.h"
#include "server/FileStamp.h"

namespace pellucid::server {

class TCatalogCache {
 public:
  // A file's times come from the kernel's coarse clock: a catalog is kept only when its files'
  // times are older than the tick in which it was stamped, so that a same-size rewrite within
  // that tick cannot hide behind an unchanged stamp.
  explicit TCatalogCache(std::filesystem::path root);

  // The folder's catalog as it stands now. Throws as LoadCatalog does. Safe from any thread.
  std::shared_ptr<const TCatalog> Current();
  // From now on the list reply also names the report command.
  void NameReportCommand();

 private:
  // One per file of CatalogFiles, in its order.
  using TStamp = std::vector<TFileStamp>;
  TStamp StampNow() const;
  // Whether every file of stamp was last changed before tick.
  static bool OlderThan(const TStamp& stamp, const timespec& tick);

  const std::filesystem::path root_;
  std::mutex mutex_;
  TStamp stamp_;
  std::shared_ptr<const TCatalog> catalog_;  // null until a reading that may be kept
  bool namesReportCommand_ = false;
};

}  // namespace pellucid::server
