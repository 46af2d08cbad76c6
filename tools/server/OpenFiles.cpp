/*
 * Opens regular files for sending and lets callers share one descriptor for as long as any of them
 * holds it. The map keeps weak pointers, so a descriptor closes with its last user, and a cached
 * entry is reused only while device, inode, size and modification time still match.
 */
#include "tools/server/OpenFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace pellucid::server {

TOpenFile::~TOpenFile() { ::close(Fd); }

std::shared_ptr<const TOpenFile> TOpenFiles::Open(const std::filesystem::path& path) {
  struct stat now = {};
  if (::stat(path.c_str(), &now) != 0) return nullptr;
  if (!S_ISREG(now.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  const std::lock_guard lock(mutex_);
  TCached& cached = files_[path];
  std::shared_ptr<const TOpenFile> file = cached.File.lock();
  if (file && cached.Device == now.st_dev && cached.Inode == now.st_ino &&
      cached.Size == now.st_size && cached.Modified.tv_sec == now.st_mtim.tv_sec &&
      cached.Modified.tv_nsec == now.st_mtim.tv_nsec) {
    return file;
  }
  // The path may have been replaced since the stat above, so what is remembered below comes from
  // fstat on the descriptor itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat opened = {};
  if (fd < 0 || ::fstat(fd, &opened) != 0) {
    // Saved first, because close and erase may change errno before the caller reads it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    files_.erase(path);
    errno = error;
    return nullptr;
  }
  file = std::make_shared<const TOpenFile>(fd, opened.st_size);
  cached = {file, opened.st_dev, opened.st_ino, opened.st_size, opened.st_mtim};
  // Forget files nobody sends any more; their number is bounded by what lists have offered.
  for (auto it = files_.begin(); it != files_.end();) {
    it = it->second.File.expired() ? files_.erase(it) : std::next(it);
  }
  return file;
}

}  // namespace pellucid::server
