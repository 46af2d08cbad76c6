#pragma once
// Packages open for sending. Every client sending the same version of a file shares one
// read-only mapping of it, so a connection costs no descriptor and no buffer of its own.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace pellucid::server {

struct TOpenFile {
  TOpenFile(off_t size, const char* data) : Size(size), Data(data) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  const off_t Size;  // when opened; a file that shrinks later ends its transfer as a short read
  const char* const Data;  // its Size bytes mapped, null for an empty file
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
