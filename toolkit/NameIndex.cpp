/*
 * Finds directory entries by their ASCII-lowered name, either by scanning the directory or from an
 * index that inotify notices keep current. Find sets or confirms the watch, lets Drain apply
 * waiting notices through Apply, and reads the directory if no index exists for that watch. The
 * indexes are keyed by watch number and share one inotify descriptor. When that descriptor cannot
 * be opened or read, Find falls back to ScanFolded.
 */
#include "toolkit/NameIndex.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// IN_ONLYDIR makes the watch fail on anything but a directory, and Find then scans instead.
constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

template <typename OnName>
void ForEachEntry(const std::filesystem::path& dir, OnName onName) {
  std::error_code ec;
  // An error ends the walk without a report, so a missing directory looks empty.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    onName(it->path().filename().string());
  }
}

}  // namespace

std::string ScanFolded(const std::filesystem::path& dir, const std::string& folded) {
  std::string found;
  ForEachEntry(dir, [&](const std::string& entry) {
    if (AsciiLower(entry) == folded && (found.empty() || entry < found)) found = entry;
  });
  return found;
}

TNameIndex::~TNameIndex() {
  if (fd_ >= 0) ::close(fd_);
}

bool TNameIndex::Open() {
  if (fd_ < 0 && !disabled_) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // One failed attempt is remembered, so later lookups go straight to scanning.
    disabled_ = fd_ < 0;
  }
  return fd_ >= 0;
}

void TNameIndex::Disable() {
  ::close(fd_);
  // Reset so that the destructor does not close the descriptor again.
  fd_ = -1;
  disabled_ = true;
  dirs_.clear();
}

std::string TNameIndex::Find(const std::filesystem::path& dir, const std::string& folded) {
  if (!Open()) return ScanFolded(dir, folded);
  // Asked each time: the path may name another directory than when it was first read.
  const int watch = ::inotify_add_watch(fd_, dir.c_str(), kWatchedEvents);
  if (watch < 0) return ScanFolded(dir, folded);
  Drain();
  // Drain may have called Disable, which also empties dirs_.
  if (fd_ < 0) return ScanFolded(dir, folded);
  // Watched before it is read: a change during the read arrives as a notice afterwards.
  const auto [it, added] = dirs_.try_emplace(watch);
  if (added) {
    ForEachEntry(dir, [&entries = it->second](const std::string& entry) {
      entries[AsciiLower(entry)].insert(entry);
    });
  }
  const auto found = it->second.find(folded);
  return found == it->second.end() ? std::string() : *found->second.begin();
}

void TNameIndex::Drain() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
    // holding up the lookup.
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // Notices that cannot be read leave every index in doubt.
      Disable();
      return;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The name is padded with zero bytes.
      Apply(event->wd, event->mask, event->len == 0 ? std::string() : std::string(event->name));
      // Notices vary in size: len counts the name with its padding, which leads to the next
      // header.
      at += sizeof(inotify_event) + event->len;
    }
  }
}

void TNameIndex::Apply(int watch, std::uint32_t mask, const std::string& name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    dirs_.clear();  // notices were lost: every directory is read again
    return;
  }
  // The kernel has dropped this watch, for instance because the directory was deleted, so its
  // number no longer stands for an index.
  if ((mask & IN_IGNORED) != 0) {
    dirs_.erase(watch);
    return;
  }
  const auto dir = dirs_.find(watch);
  // A notice for a directory without an index can be dropped, since the next Find reads that
  // directory whole.
  if (dir == dirs_.end() || name.empty()) return;
  const std::string folded = AsciiLower(name);
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    dir->second[folded].insert(name);
  } else if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    const auto spelled = dir->second.find(folded);
    if (spelled == dir->second.end()) return;
    spelled->second.erase(name);
    // Find takes the first spelling without checking for one, so an emptied group must not stay
    // behind.
    if (spelled->second.empty()) dir->second.erase(spelled);
  }
}

}  // namespace pellucid
