#include "tools/server/OpenFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace pellucid::server {

TOpenFile::~TOpenFile() {
  if (Data != nullptr) ::munmap(const_cast<char*>(Data), static_cast<std::size_t>(Size));
}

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
  const auto fail = [&](int fd) -> std::shared_ptr<const TOpenFile> {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    files_.erase(path);
    errno = error;
    return nullptr;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat opened = {};
  if (fd < 0 || ::fstat(fd, &opened) != 0) return fail(fd);
  void* data = nullptr;
  if (opened.st_size > 0) {
    data = ::mmap(nullptr, static_cast<std::size_t>(opened.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return fail(fd);
  }
  // The mapping keeps the file; the descriptor is not needed beyond it.
  ::close(fd);
  file = std::make_shared<const TOpenFile>(opened.st_size, static_cast<const char*>(data));
  cached = {file, opened.st_dev, opened.st_ino, opened.st_size, opened.st_mtim};
  // Forget files nobody sends any more; their number is bounded by what lists have offered.
  for (auto it = files_.begin(); it != files_.end();) {
    it = it->second.File.expired() ? files_.erase(it) : std::next(it);
  }
  return file;
}

}  // namespace pellucid::server
