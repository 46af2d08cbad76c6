#pragma once
// A file as the packets that carry it: every payload of up to kMaxPayload bytes after its
// 12-byte header. The payloads are read in place from the file's mapping, so one write takes
// many packets at once; a position counts the bytes of headers and payloads together.
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>

namespace pellucid::server {

class TPacketFrames {
 public:
  // data holds size bytes (null when size is 0) and outlives the frames.
  TPacketFrames(const char* data, std::size_t size);

  // Headers and payloads together; an empty file is one empty last packet.
  std::size_t Total() const { return size_ + packets_ * kHeaderSize; }
  // Points slots at the bytes from position on, at most budget of them; the slots used.
  std::size_t Fill(std::size_t position, std::size_t budget, std::span<iovec> slots) const;

 private:
  static constexpr std::size_t kHeaderSize = 12;

  const char* data_;
  std::size_t size_;
  std::size_t packets_;
  std::string more_;  // the header of every packet but the last
  std::string last_;
};

}  // namespace pellucid::server
