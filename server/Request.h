#pragma once
// What a client asks of the server in one whole request packet.
#include <string>
#include <string_view>

#include "protocol/Packet.h"
#include "server/Reasons.h"

namespace pellucid::server {

struct TRequest {
  enum class Kind { List, File, Bad };
  Kind What = Kind::Bad;
  std::string Name;    // File: the package as the list names it (GBK)
  TDrop Problem{};     // Bad: why the client is dropped
  std::string Detail;  // Bad: what the log adds to the reason
};

TRequest ParseRequest(const TPacketHeader& header, std::string_view payload);

}  // namespace pellucid::server
