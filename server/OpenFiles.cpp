#include "server/OpenFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "protocol/Packet.h"
#include "server/PacketFrames.h"

namespace pellucid::server {

namespace {

constexpr std::size_t kBytesPerWrite = 1 << 20;

std::string FramesDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

// Gone with its last descriptor: nothing is left behind, whatever ends the server.
int MakeFramesFile(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = dir + "/pellucidsync-frames.XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

// EFAULT when the mapping reaches past the end of a file that shrank meanwhile.
bool WriteFrames(int fd, const TPacketFrames& frames) {
  std::array<iovec, 2 * (kBytesPerWrite / kMaxPayload + 2)> slots;
  for (std::size_t written = 0; written < frames.Total();) {
    const std::size_t used = frames.Fill(written, kBytesPerWrite, slots);
    const ssize_t n =
        ::pwritev(fd, slots.data(), static_cast<int>(used), static_cast<off_t>(written));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

TOpened Failed(TDrop problem, std::string detail) {
  return {nullptr, problem, std::move(detail) + ": " + std::strerror(errno), ""};
}

// The copy of source's first size bytes as its packets; without room for it, source itself.
TOpened CopyAsFrames(int source, off_t size) {
  void* data = nullptr;
  if (size > 0) {
    data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, source, 0);
    if (data == MAP_FAILED) return Failed(TDrop::CannotOpen, "");
  }
  const TPacketFrames frames(static_cast<const char*>(data), static_cast<std::size_t>(size));
  const auto total = static_cast<off_t>(frames.Total());
  const std::string dir = FramesDirectory();
  TOpened opened;
  const int fd = MakeFramesFile(dir);
  const bool copied = fd >= 0 && WriteFrames(fd, frames);
  const int error = errno;
  if (fd >= 0 && !copied) ::close(fd);
  if (copied) {
    opened.File = std::make_shared<const TOpenFile>(size, fd, total, -1);
  } else if (fd >= 0 && error == EFAULT) {
    opened.Problem = TDrop::ShortRead;
  } else if (const int kept = ::fcntl(source, F_DUPFD_CLOEXEC, 0); kept >= 0) {
    opened.NoCopy = dir + ": " + std::strerror(error);
    opened.File = std::make_shared<const TOpenFile>(size, -1, total, kept);
  } else {
    opened = Failed(TDrop::CannotOpen, "");
  }
  if (data != nullptr) ::munmap(data, static_cast<std::size_t>(size));
  return opened;
}

}  // namespace

TOpenFile::~TOpenFile() {
  if (Frames >= 0) ::close(Frames);
  if (Source >= 0) ::close(Source);
}

TOpened TOpenFiles::Open(const std::filesystem::path& path) {
  struct stat now = {};
  if (::stat(path.c_str(), &now) != 0) return Failed(TDrop::CannotOpen, "");
  if (!S_ISREG(now.st_mode)) {
    errno = EISDIR;
    return Failed(TDrop::CannotOpen, "");
  }
  const std::lock_guard lock(mutex_);
  TCached& cached = files_[path];
  TOpened opened;
  if (cached.File && cached.Stamp == TFileStamp::Of(now)) {
    opened.File = cached.File;
    return opened;
  }
  const timespec copyStarted = CoarseNow();
  struct stat status = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    opened = Failed(TDrop::CannotOpen, "");
  } else {
    opened = CopyAsFrames(fd, status.st_size);
  }
  if (fd >= 0) ::close(fd);
  // Kept only when a change after the copy began cannot look like no change.
  const TFileStamp stamp = TFileStamp::Of(status);
  if (!opened.File || !stamp.OlderThan(copyStarted)) {
    files_.erase(path);
    return opened;
  }
  cached = {opened.File, stamp};
  // A copy is kept while its file stays as it is, for the next client; one whose file has
  // changed or gone is let go, and goes once the transfers that hold it end.
  for (auto it = files_.begin(); it != files_.end();) {
    it = it->second.Stamp == TFileStamp::Of(it->first) ? std::next(it) : files_.erase(it);
  }
  return opened;
}

}  // namespace pellucid::server
