#pragma once
// Packages open for sending. Each version of a file is copied once, as the packets that carry
// it, into an unlinked temporary file that every client sending it shares: sendfile then moves
// many packets at a time from the page cache, and a connection holds no buffer of its own.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/FileStamp.h"
#include "server/Reasons.h"

namespace pellucid::server {

struct TOpenFile {
  TOpenFile(off_t size, int frames, off_t framesSize, int source)
      : Size(size), Frames(frames), FramesSize(framesSize), Source(source) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  const off_t Size;  // the file's own bytes when it was opened
  // The copy: a descriptor open for reading and its size, headers and payloads together. A
  // transfer sends the file as it was opened, whatever happens to it on disk meanwhile.
  const int Frames;  // -1: no copy could be made
  const off_t FramesSize;
  // Without a copy the file itself, open for reading; -1 with a copy.
  const int Source;
};

// A file open for sending, or why it is not: the reason and its detail as the log says them.
struct TOpened {
  std::shared_ptr<const TOpenFile> File;
  TDrop Problem = TDrop::CannotOpen;
  std::string Detail;
  // Why a file that is sent has no copy ("DIR: system error"); empty when it has one.
  std::string NoCopy;
};

class TOpenFiles {
 public:
  // A file replaced on disk (another inode, size or time) is opened afresh; transfers already
  // running keep the old copy. The copies live in TMPDIR, else /var/tmp, as long as their
  // files stay as they are; a file changed while it was copied is copied again next time. A
  // file that cannot be copied (no room, say) is sent from itself, packet by packet.
  TOpened Open(const std::filesystem::path& path);

 private:
  struct TCached {
    std::shared_ptr<const TOpenFile> File;
    TFileStamp Stamp;  // of the file when it was copied
  };

  std::mutex mutex_;
  std::map<std::filesystem::path, TCached> files_;
};

}  // namespace pellucid::server
