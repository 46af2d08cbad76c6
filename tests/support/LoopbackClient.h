#pragma once
// Plain blocking sockets to a server on loopback, for tests and benchmarks that play clients
// from many addresses: each loopback address is another client address to the server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid::test {

// A connection to 127.0.0.1:port from source, whose reads give up after timeoutSeconds; with
// receiveBuffer, its receive buffer that small. -1 when it cannot be made.
int ConnectFrom(std::uint16_t port, const char* source, int timeoutSeconds, int receiveBuffer = 0);
// Sends all of bytes; false when the connection ends first.
bool SendAll(int fd, std::string_view bytes);

// A reply of the update protocol: the command of its packets and their payloads joined.
struct TLoopbackReply {
  std::uint16_t Command = 0;
  std::string Payload;
};
// Reads one reply up to its last packet; nothing when the connection ends first or sends what
// is not a packet.
std::optional<TLoopbackReply> ReadReply(int fd);

}  // namespace pellucid::test
