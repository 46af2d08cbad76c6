#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/Packet.h"

namespace pellucid {
namespace {

using namespace std::string_literals;

TEST(PacketCodec, HeaderBytesAreFixed) {
  EXPECT_EQ(EncodePacket(CMD_GETFILELIST, "AB"),
            "quorvin\x3A\x4A\x02\x00"
            "1AB"s);
  EXPECT_EQ(EncodePacket(CMD_GETFILE, "", kMorePackets),
            "quorvin\x3B\x4A\x00\x00"
            "0"s);
  EXPECT_EQ(EncodePacket(7, std::string(300, 'x')).substr(7, 5),
            "\x07\x00\x2C\x01"
            "1"s);
}

TEST(PacketCodec, RequestLimits) {
  EXPECT_EQ(EncodeRequest(CMD_GETFILE, ""), "");
  EXPECT_EQ(EncodeRequest(CMD_GETFILE, std::string(kMaxRequestPayload, 'A')).size(), kRequestArea);
  EXPECT_THROW(EncodeRequest(CMD_GETFILE, std::string(kMaxRequestPayload + 1, 'A')),
               std::length_error);
  EXPECT_THROW(EncodePacket(CMD_GETFILE, std::string(kMaxPayload + 1, 'A')), std::length_error);
}

struct TReadPacket {
  std::uint16_t Command;
  std::string Payload;
  char Flag;
};

// Feeds the stream in the given pieces and collects what the reassembler hands out.
std::vector<TReadPacket> Reassemble(const std::vector<std::string>& pieces, bool& bad) {
  TPacketReassembler r;
  std::vector<TReadPacket> out;
  bad = false;
  for (const std::string& piece : pieces) {
    r.Append(piece);
    TPacketHeader h;
    std::string_view payload;
    for (;;) {
      const auto status = r.Next(h, payload);
      if (status == TPacketReassembler::Status::NeedMore) break;
      if (status == TPacketReassembler::Status::Bad) {
        bad = true;
        return out;
      }
      out.push_back({h.Command, std::string(payload), h.LastFlag});
    }
  }
  return out;
}

struct TStreamCase {
  const char* Name;
  std::vector<std::string> Pieces;
  std::vector<std::string> Payloads;
  bool Bad;
};

const std::string kA = EncodePacket(CMD_GETFILE, "hello", kMorePackets);
const std::string kB = EncodePacket(CMD_GETFILE, "", kLastPacket);
const std::string kC = EncodePacket(CMD_GETFILELIST, std::string(70000 % 65536, 'z'));

const TStreamCase kStreamCases[] = {
    // --- valid
    {"whole packets one by one", {kA, kB}, {"hello", ""}, false},
    {"several packets in one piece", {kA + kB + kC}, {"hello", "", kC.substr(12)}, false},
    {"header split", {kA.substr(0, 5), kA.substr(5, 4), kA.substr(9)}, {"hello"}, false},
    {"payload split", {kA.substr(0, 13), kA.substr(13, 2), kA.substr(15)}, {"hello"}, false},
    {"packet ends inside the next piece",
     {kA.substr(0, 14), kA.substr(14) + kB},
     {"hello", ""},
     false},
    {"zero-length payload is 12 bytes", {kB.substr(0, 11), kB.substr(11)}, {""}, false},
    // --- malformed
    {"foreign tag", {"quorviN" + kA.substr(7)}, {}, true},
    {"garbage after a good packet", {kA + "GET / HTTP/1.1\r\n"}, {"hello"}, true},
    {"short garbage waits for a header", {"quor"}, {}, false},
};

TEST(PacketReassembler, Streams) {
  for (const TStreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.Name);
    bool bad = false;
    const auto packets = Reassemble(c.Pieces, bad);
    EXPECT_EQ(bad, c.Bad);
    ASSERT_EQ(packets.size(), c.Payloads.size());
    for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].Payload, c.Payloads[i]);
  }
}

TEST(PacketReassembler, ByteByByteKeepsFieldsAndStaysBounded) {
  const std::string stream = kA + kC + kB;
  TPacketReassembler r;
  std::vector<TReadPacket> out;
  std::size_t most = 0;
  for (int round = 0; round < 3; ++round) {
    for (char ch : stream) {
      r.Append(std::string_view(&ch, 1));
      most = std::max(most, r.Buffered());
      TPacketHeader h;
      std::string_view payload;
      while (r.Next(h, payload) == TPacketReassembler::Status::Done) {
        out.push_back({h.Command, std::string(payload), h.LastFlag});
      }
    }
  }
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[1].Command, CMD_GETFILELIST);
  EXPECT_EQ(out[1].Flag, '1');
  EXPECT_EQ(out[0].Flag, '0');
  EXPECT_EQ(out[8].Payload, "");
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_LE(most, kC.size());
}

}  // namespace
}  // namespace pellucid
