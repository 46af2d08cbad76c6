#include "tools/server/CatalogCache.h"

#include <sys/stat.h>

#include <ctime>
#include <utility>

namespace pellucid::server {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool TCatalogCache::TFileStamp::operator==(const TFileStamp& other) const {
  return Exists == other.Exists && Device == other.Device && Inode == other.Inode &&
         Size == other.Size && SameTime(Modified, other.Modified) &&
         SameTime(Changed, other.Changed);
}

TCatalogCache::TCatalogCache(std::filesystem::path root) : root_(std::move(root)) {}

TCatalogCache::TStamp TCatalogCache::StampNow() const {
  TStamp stamp;
  for (const std::filesystem::path& path : CatalogFiles(root_)) {
    struct stat st = {};
    // A file that stat cannot reach gets the default stamp, so its appearing or vanishing counts
    // as a change.
    stamp.push_back(
        ::stat(path.c_str(), &st) != 0
            ? TFileStamp{}
            : TFileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
  }
  return stamp;
}

bool TCatalogCache::OlderThan(const TStamp& stamp, const timespec& stamped) {
  for (const TFileStamp& file : stamp) {
    if (file.Exists && !(Before(file.Modified, stamped) && Before(file.Changed, stamped))) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const TCatalog> TCatalogCache::Current() {
  // Stamped before reading: a change during the reading shows at the next request.
  timespec stamped = {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &stamped);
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
