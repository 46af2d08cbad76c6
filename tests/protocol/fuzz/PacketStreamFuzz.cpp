// A byte stream through the packet reassembler, whole and in pieces (as replies reach the
// client and requests the server): the packets read must not depend on where the stream was
// cut, must be exactly the bytes they were read from, and nothing may be lost.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Packet.h"
#include "tests/support/FuzzPieces.h"

namespace {

using pellucid::TPacketReassembler;

struct TRead {
  std::string Packets;  // every packet read, encoded again
  TPacketReassembler::Status End = TPacketReassembler::Status::NeedMore;
  std::size_t Buffered = 0;
};

void Drain(TPacketReassembler& reassembler, TRead& read) {
  for (;;) {
    pellucid::TPacketHeader header;
    std::string_view payload;
    read.End = reassembler.Next(header, payload);
    if (read.End != TPacketReassembler::Status::Done) return;
    read.Packets += pellucid::EncodePacket(header.Command, payload, header.LastFlag);
  }
}

TRead ReadInPieces(std::string_view stream, pellucid::TFuzzPieces* pieces) {
  TPacketReassembler reassembler;
  TRead read;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t n = pieces ? pieces->Next(stream.size() - at) : stream.size() - at;
    reassembler.Append(stream.substr(at, n));
    at += n;
    Drain(reassembler, read);
  }
  read.Buffered = reassembler.Buffered();
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  pellucid::TFuzzPieces pieces(data[0]);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const TRead whole = ReadInPieces(stream, nullptr);
  const TRead cut = ReadInPieces(stream, &pieces);
  if (cut.Packets != whole.Packets || cut.End != whole.End || cut.Buffered != whole.Buffered) {
    __builtin_trap();
  }
  if (stream.substr(0, whole.Packets.size()) != whole.Packets) __builtin_trap();
  if (whole.Packets.size() + whole.Buffered != stream.size()) __builtin_trap();
  const std::string_view rest = stream.substr(whole.Packets.size());
  const bool tagged = rest.substr(0, pellucid::kPacketTag.size()) == pellucid::kPacketTag;
  if ((whole.End == TPacketReassembler::Status::Bad) !=
      (rest.size() >= pellucid::kPacketHeaderSize && !tagged)) {
    __builtin_trap();
  }
  return 0;
}
