#pragma once
// The packet format of the TCP update protocol: a 12-byte header ("quorvin", command,
// length, last-packet flag; integers little-endian) followed by the payload. The codec and the
// reassembler work on bytes only; the sockets around them stay thin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr std::string_view kPacketTag = "quorvin";
inline constexpr std::size_t kPacketHeaderSize = 12;
inline constexpr std::uint16_t CMD_GETFILELIST = 19002;
inline constexpr std::uint16_t CMD_GETFILE = 19003;
// Server to client only, before it closes a connection it refuses (protocol/BusyReply.h).
inline constexpr std::uint16_t CMD_SERVERBUSY = 19004;
inline constexpr char kLastPacket = '1';
inline constexpr char kMorePackets = '0';
// Requests are assembled in a 16384-byte area that also holds the header.
inline constexpr std::size_t kRequestArea = 16384;
inline constexpr std::size_t kMaxRequestPayload = kRequestArea - kPacketHeaderSize;
inline constexpr std::size_t kMaxPayload = 65535;

struct TPacketHeader {
  std::uint16_t Command = 0;
  std::uint16_t Length = 0;
  char LastFlag = kLastPacket;
  bool IsLast() const { return LastFlag == kLastPacket; }
};

// The header of a packet whose payload of length bytes follows separately. Throws
// std::length_error above kMaxPayload.
std::string EncodePacketHeader(std::uint16_t command, std::size_t length,
                               char lastFlag = kLastPacket);
// Header and payload as one packet. Throws std::length_error above kMaxPayload.
std::string EncodePacket(std::uint16_t command, std::string_view payload,
                         char lastFlag = kLastPacket);
// A client request: empty when the payload is empty (nothing is sent then). Throws
// std::length_error when the payload does not fit the request area.
std::string EncodeRequest(std::uint16_t command, std::string_view payload);

// Reads packets from a byte stream that arrives in arbitrary pieces.
class TPacketReassembler {
 public:
  enum class Status { NeedMore, Done, Bad };

  void Append(std::string_view bytes);
  // Done: header and payload describe the packet at the front, valid until the next call
  // of Append or Next. Bad: the front does not start with the tag; nothing is consumed and
  // every later call answers Bad.
  Status Next(TPacketHeader& header, std::string_view& payload);
  // Bytes held and not yet returned as packets.
  std::size_t Buffered() const { return buffer_.size() - start_; }
  void Clear();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace pellucid
