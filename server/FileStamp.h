#pragma once
// What a file looks like on disk, to tell whether something read from it still stands.
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>

namespace pellucid::server {

struct TFileStamp {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  timespec Changed{};

  // The stamp of path now; not Exists when it cannot be stat'ed.
  static TFileStamp Of(const std::filesystem::path& path);
  static TFileStamp Of(const struct stat& status);
  bool operator==(const TFileStamp& other) const;
  // File times come from the kernel's coarse clock: a file last changed before the tick of
  // CoarseNow() shows any later change as another time, however soon it comes; one changed
  // within that tick may not.
  bool OlderThan(const timespec& tick) const;
};

// The kernel's coarse clock, the one file times are taken from.
timespec CoarseNow();

}  // namespace pellucid::server
