/*
 * Hands out a shared catalog for as long as the stamps of its files stay equal. Current stamps the
 * files, compares with the kept stamp, and on a difference loads anew, keeping the result if the
 * files had settled. Catalogs are shared as const, so one already handed out outlives its
 * replacement here.
 */
#include "tools/server/CatalogCache.h"

#include <sys/stat.h>

#include <utility>

namespace pellucid::server {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::system_clock::time_point TimeOf(const timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

bool TCatalogCache::TFileStamp::operator==(const TFileStamp& other) const {
  return Exists == other.Exists && Device == other.Device && Inode == other.Inode &&
         Size == other.Size && SameTime(Modified, other.Modified) &&
         SameTime(Changed, other.Changed);
}

TCatalogCache::TCatalogCache(std::filesystem::path root, std::chrono::milliseconds settle)
    : root_(std::move(root)), settle_(settle) {}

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

bool TCatalogCache::Settled(const TStamp& stamp) const {
  const auto settledBefore = std::chrono::system_clock::now() - settle_;
  for (const TFileStamp& file : stamp) {
    // With a settle time of 1 s, a file changed 0.4 s ago makes this false. An absent file does
    // not hold settling back.
    if (file.Exists &&
        (TimeOf(file.Modified) > settledBefore || TimeOf(file.Changed) > settledBefore)) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const TCatalog> TCatalogCache::Current() {
  // Stamped before reading: a change during the reading shows at the next request.
  const TStamp stamp = StampNow();
  {
    const std::lock_guard lock(mutex_);
    if (catalog_ && stamp == stamp_) return catalog_;
  }
  // Loaded without the lock, so a slow reading does not block other callers; several may load at
  // once.
  std::shared_ptr<const TCatalog> catalog = LoadCatalog(root_);
  if (Settled(stamp)) {
    const std::lock_guard lock(mutex_);
    stamp_ = stamp;
    catalog_ = catalog;
  }
  return catalog;
}

}  // namespace pellucid::server
