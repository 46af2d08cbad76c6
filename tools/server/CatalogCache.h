#pragma once
// The catalog of a published folder, read again only when a file it is made from has changed: every
// client asks for the list as it connects, and reading, checking and compressing it for each of
// thousands at once cost more than their transfers.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/server/Catalog.h"

namespace pellucid::server {

class TCatalogCache {
 public:
  // A file's change time is as coarse as the kernel's clock tick: a catalog is kept only when
  // its files had been left alone for settle when it was read, so that a same-size rewrite
  // within one tick cannot hide behind an unchanged stamp.
  explicit TCatalogCache(std::filesystem::path root,
                         std::chrono::milliseconds settle = std::chrono::seconds(1));

  // The folder's catalog as it stands now. Throws as LoadCatalog does. Safe from any thread.
  std::shared_ptr<const TCatalog> Current();

 private:
  struct TFileStamp {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};
    bool operator==(const TFileStamp& other) const;
  };
  // One per file of CatalogFiles, in its order.
  using TStamp = std::vector<TFileStamp>;
  TStamp StampNow() const;
  bool Settled(const TStamp& stamp) const;

  const std::filesystem::path root_;
  const std::chrono::milliseconds settle_;
  std::mutex mutex_;
  TStamp stamp_;
  std::shared_ptr<const TCatalog> catalog_;  // null until a settled reading
};

}  // namespace pellucid::server
