#include "protocol/Packet.h"

#include <stdexcept>

namespace pellucid {

namespace {

void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

std::uint16_t GetU16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::string EncodePacketHeader(std::uint16_t command, std::size_t length, char lastFlag) {
  if (length > kMaxPayload) throw std::length_error("packet payload too long");
  std::string header;
  header.reserve(kPacketHeaderSize);
  header.append(kPacketTag);
  PutU16(header, command);
  PutU16(header, static_cast<std::uint16_t>(length));
  header.push_back(lastFlag);
  return header;
}

std::string EncodePacket(std::uint16_t command, std::string_view payload, char lastFlag) {
  std::string packet = EncodePacketHeader(command, payload.size(), lastFlag);
  packet.append(payload);
  return packet;
}

std::string EncodeRequest(std::uint16_t command, std::string_view payload) {
  if (payload.empty()) return {};
  if (payload.size() > kMaxRequestPayload) throw std::length_error("request payload too long");
  return EncodePacket(command, payload, kLastPacket);
}

void TPacketReassembler::Append(std::string_view bytes) {
  // Drop what was consumed before growing, so the buffer stays near one packet plus a read.
  if (start_ > 0 && (start_ >= buffer_.size() / 2 || buffer_.size() + bytes.size() > 1 << 20)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

TPacketReassembler::Status TPacketReassembler::Next(TPacketHeader& header,
                                                    std::string_view& payload) {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < kPacketHeaderSize) return Status::NeedMore;
  if (rest.substr(0, kPacketTag.size()) != kPacketTag) return Status::Bad;
  header.Command = GetU16(rest, 7);
  header.Length = GetU16(rest, 9);
  header.LastFlag = rest[11];
  if (rest.size() < kPacketHeaderSize + header.Length) return Status::NeedMore;
  payload = rest.substr(kPacketHeaderSize, header.Length);
  start_ += kPacketHeaderSize + header.Length;
  return Status::Done;
}

void TPacketReassembler::Clear() {
  buffer_.clear();
  start_ = 0;
}

}  // namespace pellucid
