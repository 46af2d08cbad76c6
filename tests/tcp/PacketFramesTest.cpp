// A file's packets as the server sends them from the file's mapping: whatever the sizes of the
// sends the socket takes, the bytes on the wire are the packets the client reads.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "toolkit/Packet.h"
#include "tools/server/PacketFrames.h"

namespace pellucid::server {
namespace {

std::string FileOf(std::size_t size) {
  std::string file(size, '\0');
  for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>(i * 131 + i / 7);
  return file;
}

// The packets as the codec makes them, one by one.
std::string Packets(const std::string& file) {
  std::string packets;
  std::size_t at = 0;
  do {
    const std::size_t chunk = std::min(file.size() - at, kMaxPayload);
    const bool last = at + chunk == file.size();
    packets += EncodePacket(CMD_GETFILE, std::string_view(file).substr(at, chunk),
                            last ? kLastPacket : kMorePackets);
    at += chunk;
  } while (at < file.size());
  return packets;
}

// Sends of at most budget bytes over at most slotCount slots, each taken whole.
std::string Sent(const TPacketFrames& frames, std::size_t budget, std::size_t slotCount) {
  std::string wire;
  std::vector<iovec> slots(slotCount);
  while (wire.size() < frames.Total()) {
    const std::size_t used = frames.Fill(wire.size(), budget, slots);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < used; ++i) {
      wire.append(static_cast<const char*>(slots[i].iov_base), slots[i].iov_len);
      bytes += slots[i].iov_len;
    }
    EXPECT_LE(bytes, budget);
    if (used == 0) break;
  }
  return wire;
}

TEST(PacketFrames, EverySendSizeYieldsThePackets) {
  const std::array sizes = {std::size_t{0}, std::size_t{1},  kMaxPayload - 1,
                            kMaxPayload,    kMaxPayload + 1, 3 * kMaxPayload + 7};
  struct TSends {
    std::size_t Budget;
    std::size_t Slots;
  };
  // Sends cut anywhere: inside a header, at its end, inside a payload, across packets.
  const std::array sends = {TSends{1 << 20, 64}, TSends{1, 1},     TSends{5, 2},
                            TSends{12, 1},       TSends{13, 3},    TSends{65536, 1},
                            TSends{100000, 2},   TSends{200000, 7}};
  for (const std::size_t size : sizes) {
    const std::string file = FileOf(size);
    const TPacketFrames frames(size == 0 ? nullptr : file.data(), size);
    const std::string expected = Packets(file);
    ASSERT_EQ(frames.Total(), expected.size()) << "size " << size;
    for (const TSends& s : sends) {
      EXPECT_EQ(Sent(frames, s.Budget, s.Slots), expected)
          << "size " << size << ", budget " << s.Budget << ", slots " << s.Slots;
    }
  }
}

TEST(PacketFrames, NothingIsFilledAtTheEnd) {
  const std::string file = FileOf(10);
  const TPacketFrames frames(file.data(), file.size());
  std::array<iovec, 4> slots{};
  EXPECT_EQ(frames.Fill(frames.Total(), 1 << 20, slots), 0U);
}

}  // namespace
}  // namespace pellucid::server
