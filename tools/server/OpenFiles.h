#pragma once
// Packages open for sending. Every client sending the same version of a file shares one
// descriptor (sendfile reads at its own offset), so a connection costs one descriptor, not two.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace pellucid::server {

struct TOpenFile {
  TOpenFile(int fd, off_t size) : Fd(fd), Size(size) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  const int Fd;
  const off_t Size;  // when opened; a file that shrinks later ends its transfer as a short read
};

class TOpenFiles {
 public:
  // Null with errno set when the file cannot be opened. A file replaced on disk (another
  // inode, size or time) is opened afresh; transfers already running keep the old one.
  std::shared_ptr<const TOpenFile> Open(const std::filesystem::path& path);

 private:
  struct TCached {
    std::weak_ptr<const TOpenFile> File;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    struct timespec Modified = {};
  };

  std::mutex mutex_;
  std::map<std::filesystem::path, TCached> files_;
};

}  // namespace pellucid::server
