// Request bytes as the server reads them: in pieces through the reassembler, every whole
// packet through the request parser. And the input as a package name: the request the client
// builds for it must come back as a request for exactly that name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/Packet.h"
#include "server/Request.h"
#include "tests/support/FuzzPieces.h"
#include "toolkit/uSDK.h"

namespace {

using pellucid::server::ParseRequest;
using pellucid::server::TRequest;

void ReadRequests(std::string_view stream, pellucid::TFuzzPieces& pieces) {
  pellucid::TPacketReassembler requests;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t n = pieces.Next(stream.size() - at);
    requests.Append(stream.substr(at, n));
    at += n;
    pellucid::TPacketHeader header;
    std::string_view payload;
    while (requests.Next(header, payload) == pellucid::TPacketReassembler::Status::Done) {
      const TRequest request = ParseRequest(header, payload);
      if (request.What != TRequest::Kind::Bad &&
          (!header.IsLast() || payload.size() > pellucid::kMaxRequestPayload)) {
        __builtin_trap();
      }
    }
  }
}

void RequestName(std::string_view name, pellucid::TFuzzPieces& pieces) {
  const std::string letters = pellucid::TToolKit::EncodeStr(name);
  if (letters.empty() || letters.size() > pellucid::kMaxRequestPayload) return;
  const std::string packet = pellucid::EncodeRequest(pellucid::CMD_GETFILE, letters);
  pellucid::TPacketReassembler requests;
  pellucid::TPacketHeader header;
  std::string_view payload;
  std::size_t at = 0;
  auto status = pellucid::TPacketReassembler::Status::NeedMore;
  while (status == pellucid::TPacketReassembler::Status::NeedMore && at < packet.size()) {
    const std::size_t n = pieces.Next(packet.size() - at);
    requests.Append(std::string_view(packet).substr(at, n));
    at += n;
    status = requests.Next(header, payload);
  }
  if (status != pellucid::TPacketReassembler::Status::Done || at != packet.size()) {
    __builtin_trap();
  }
  const TRequest request = ParseRequest(header, payload);
  if (request.What != TRequest::Kind::File || request.Name != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  pellucid::TFuzzPieces pieces(data[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReadRequests(bytes, pieces);
  RequestName(bytes, pieces);
  return 0;
}
