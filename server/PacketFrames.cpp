#include "server/PacketFrames.h"

#include <algorithm>

#include "protocol/Packet.h"

namespace pellucid::server {

static_assert(kPacketHeaderSize == 12);

namespace {

constexpr std::size_t kPacketSize = kPacketHeaderSize + kMaxPayload;

}  // namespace

TPacketFrames::TPacketFrames(const char* data, std::size_t size)
    : data_(data),
      size_(size),
      packets_(size == 0 ? 1 : (size + kMaxPayload - 1) / kMaxPayload),
      more_(EncodePacketHeader(CMD_GETFILE, kMaxPayload, kMorePackets)),
      last_(EncodePacketHeader(CMD_GETFILE, size - (packets_ - 1) * kMaxPayload, kLastPacket)) {}

std::size_t TPacketFrames::Fill(std::size_t position, std::size_t budget,
                                std::span<iovec> slots) const {
  std::size_t used = 0;
  const std::size_t end = std::min(Total(), position + budget);
  while (position < end && used < slots.size()) {
    const std::size_t packet = position / kPacketSize;
    const std::size_t within = position % kPacketSize;
    const bool isLast = packet + 1 == packets_;
    const char* bytes;
    std::size_t left;
    if (within < kHeaderSize) {
      bytes = (isLast ? last_ : more_).data() + within;
      left = kHeaderSize - within;
    } else {
      const std::size_t offset = packet * kMaxPayload + (within - kHeaderSize);
      const std::size_t payload = isLast ? size_ - packet * kMaxPayload : kMaxPayload;
      bytes = data_ + offset;
      left = payload - (within - kHeaderSize);
    }
    const std::size_t take = std::min(left, end - position);
    // The slot only reads: iovec has no pointer to const.
    slots[used++] = {const_cast<char*>(bytes), take};
    position += take;
  }
  return used;
}

}  // namespace pellucid::server
