/*
 * Replaces a file in one step: the bytes go to a uniquely named sibling, which is flushed, closed
 * and renamed over the target. The TAtomicFile constructor creates the sibling, Write and
 * SetPermissions work on its open descriptor, and Commit closes it, so neither may follow Commit.
 * Failures up to the rename are thrown, and the destructor then unlinks what was not committed.
 * CopyFileAtomically runs this sequence for a whole file, while RemoveAtomicLeftovers finds
 * abandoned siblings by their name prefix.
 */
#include "toolkit/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "toolkit/FileCalls.h"

namespace pellucid {

namespace {

namespace fs = std::filesystem;

// Room left for the prefix and the unique tail within a 255-byte file name.
constexpr std::size_t kKeptNameBytes = 200;
constexpr int kNameAttempts = 100;
constexpr std::size_t kCopyChunk = 256 * 1024;

[[noreturn]] void Fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// prefix + target name + ".<pid>.<n>": unique among the runs and writers of this host.
fs::path TemporaryName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::string name(kAtomicTempPrefix);
  // Two long names that share their first 200 bytes still differ in the tail.
  name += target.filename().string().substr(0, kKeptNameBytes);
  name += '.' + std::to_string(::getpid()) + '.' + std::to_string(counter++);
  // The same folder as the target, because rename cannot cross file systems.
  return target.parent_path() / name;
}

// Makes the rename itself survive a power loss; a folder that cannot be flushed still holds
// the complete file, so this is not reported.
void SyncDirectory(const fs::path& directory) {
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FileCalls().Fsync(fd);
  ::close(fd);
}

}  // namespace

TAtomicFile::TAtomicFile(fs::path target) : target_(std::move(target)) {
  for (int attempt = 1; fd_ < 0; ++attempt) {
    temporary_ = TemporaryName(target_);
    // 0666 and the umask, as a plain create would give.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL refuses a name already taken; only that is worth another try, with the next counter
    // value.
    if (fd_ < 0 && (errno != EEXIST || attempt >= kNameAttempts)) {
      Fail("cannot create", target_, errno);
    }
  }
}

TAtomicFile::~TAtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void TAtomicFile::Write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part: if 4 of 10 bytes go out, the next pass sends the other 6.
    const ssize_t written = FileCalls().Write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", target_, errno);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void TAtomicFile::SetPermissions(fs::perms perms) {
  if (::fchmod(fd_, static_cast<mode_t>(perms & fs::perms::mask)) != 0) {
    Fail("cannot set the permissions of", target_, errno);
  }
}

void TAtomicFile::Commit() {
  // Flushed before the rename, or a power loss could leave the target's name on incomplete data.
  if (FileCalls().Fsync(fd_) != 0) Fail("cannot flush", target_, errno);
  const int closed = ::close(fd_);
  // Cleared before the check, so that the destructor does not close the same number again.
  fd_ = -1;
  if (closed != 0) Fail("cannot close", target_, errno);
  if (FileCalls().Rename(temporary_.c_str(), target_.c_str()) != 0) {
    Fail("cannot replace", target_, errno);
  }
  committed_ = true;
  SyncDirectory(target_.parent_path());
}

void CopyFileAtomically(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("cannot open", source, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  struct stat info {};
  if (::fstat(in, &info) != 0) Fail("cannot read", source, errno);

  TAtomicFile out(target);
  // st_mode also carries the file type; SetPermissions masks it off.
  out.SetPermissions(static_cast<fs::perms>(info.st_mode));
  std::vector<char> buffer(kCopyChunk);
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", source, errno);
    }
    if (got == 0) break;
    out.Write(buffer.data(), static_cast<std::size_t>(got));
  }
  out.Commit();
}

void RemoveAtomicLeftovers(const fs::path& directory, bool recursive) {
  auto removeIfLeftover = [](const fs::directory_entry& entry) {
    std::error_code ec;
    // A symbolic link with the prefix stays, since symlink_status looks at the link itself.
    if (entry.path().filename().string().starts_with(kAtomicTempPrefix) &&
        entry.symlink_status(ec).type() == fs::file_type::regular) {
      fs::remove(entry.path(), ec);
    }
  };
  std::error_code ec;
  if (recursive) {
    // An error in the walk, such as a directory that does not exist, ends it quietly.
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
      removeIfLeftover(*it);
    }
  } else {
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      removeIfLeftover(*it);
    }
  }
}

}  // namespace pellucid
