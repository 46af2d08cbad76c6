#include "server/CatalogCache.h"

#include <utility>

namespace pellucid::server {

TCatalogCache::TCatalogCache(std::filesystem::path root) : root_(std::move(root)) {}

TCatalogCache::TStamp TCatalogCache::StampNow() const {
  TStamp stamp;
  for (const std::filesystem::path& path : CatalogFiles(root_)) {
    stamp.push_back(TFileStamp::Of(path));
  }
  return stamp;
}

bool TCatalogCache::OlderThan(const TStamp& stamp, const timespec& tick) {
  for (const TFileStamp& file : stamp) {
    if (file.Exists && !file.OlderThan(tick)) return false;
  }
  return true;
}

std::shared_ptr<const TCatalog> TCatalogCache::Current() {
  // Stamped before reading: a change during the reading shows at the next request.
  const timespec stamped = CoarseNow();
  const TStamp stamp = StampNow();
  {
    const std::lock_guard lock(mutex_);
    if (catalog_ && stamp == stamp_) return catalog_;
  }
  std::shared_ptr<const TCatalog> catalog = LoadCatalog(root_);
  if (OlderThan(stamp, stamped)) {
    const std::lock_guard lock(mutex_);
    stamp_ = stamp;
    catalog_ = catalog;
  }
  return catalog;
}

}  // namespace pellucid::server
