#include "server/FileStamp.h"

namespace pellucid::server {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

TFileStamp TFileStamp::Of(const std::filesystem::path& path) {
  struct stat status = {};
  return ::stat(path.c_str(), &status) == 0 ? Of(status) : TFileStamp{};
}

TFileStamp TFileStamp::Of(const struct stat& status) {
  return {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool TFileStamp::operator==(const TFileStamp& other) const {
  return Exists == other.Exists && Device == other.Device && Inode == other.Inode &&
         Size == other.Size && SameTime(Modified, other.Modified) &&
         SameTime(Changed, other.Changed);
}

bool TFileStamp::OlderThan(const timespec& tick) const {
  return Before(Modified, tick) && Before(Changed, tick);
}

timespec CoarseNow() {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

}  // namespace pellucid::server
