#include "toolkit/InstallationLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pellucid {

TInstallationLock::~TInstallationLock() {
  if (fd_ >= 0) ::close(fd_);
}

TInstallationLock::TResult TInstallationLock::Take(const std::filesystem::path& downloadDir) {
  if (fd_ < 0) {
    // Close-on-exec: the upgrader started at the end must not keep the installation locked.
    fd_ = ::open((downloadDir / kFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return TResult::Failed;
  }
  int rc = 0;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return TResult::Held;
  return errno == EWOULDBLOCK ? TResult::Busy : TResult::Failed;
}

}  // namespace pellucid
