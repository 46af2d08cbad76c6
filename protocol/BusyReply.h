#pragma once
// The reply with which the update server turns a client away: one packet of command
// CMD_SERVERBUSY with the last-packet flag, its payload the ASCII text "<seconds> <reason>",
// the seconds after which to come back and why the client was refused. A client that knows
// only the list and file commands passes over the packet, and sees the connection end as it
// always has when it was refused.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

struct TBusyReply {
  std::optional<std::chrono::seconds> RetryAfter;  // nothing when the payload names no time
  std::string Reason;                              // printable ASCII only
};

// The whole packet.
std::string EncodeBusyReply(std::chrono::seconds retryAfter, std::string_view reason);
// Reads the payload of a CMD_SERVERBUSY packet; a payload without a number gives no time.
TBusyReply ParseBusyReply(std::string_view payload);

}  // namespace pellucid
