#pragma once
// One update run per installation: an exclusive flock(2) on a file in the download directory.
// The kernel releases it whenever the holder ends, a killed one included, so no stale lock is
// ever left to be guessed at.
#include <filesystem>
#include <string_view>

namespace pellucid {

class TInstallationLock {
 public:
  // Hidden, like every file of the updater's own in the download directory.
  static constexpr std::string_view kFileName = ".pellucidsync.lock";

  enum class TResult {
    Held,   // this run holds it until it ends
    Busy,   // another run holds it
    Failed  // the lock file cannot be opened
  };

  TInstallationLock() = default;
  ~TInstallationLock();
  TInstallationLock(const TInstallationLock&) = delete;
  TInstallationLock& operator=(const TInstallationLock&) = delete;

  // Takes the lock of the installation whose download directory is given, without waiting.
  TResult Take(const std::filesystem::path& downloadDir);

 private:
  int fd_ = -1;
};

}  // namespace pellucid
