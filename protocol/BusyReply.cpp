#include "protocol/BusyReply.h"

#include <cstdint>

#include "protocol/Packet.h"
#include "toolkit/Decimal.h"

namespace pellucid {

namespace {

// A reason is a few words; more is not one.
constexpr std::size_t kMaxReason = 128;

}  // namespace

std::string EncodeBusyReply(std::chrono::seconds retryAfter, std::string_view reason) {
  return EncodePacket(CMD_SERVERBUSY,
                      std::to_string(retryAfter.count()) + " " + std::string(reason));
}

TBusyReply ParseBusyReply(std::string_view payload) {
  const std::size_t blank = payload.find(' ');
  TBusyReply reply;
  if (const std::optional<std::int64_t> seconds =
          DecimalDigits<std::int64_t>(payload.substr(0, blank))) {
    reply.RetryAfter = std::chrono::seconds(*seconds);
  }
  if (blank == std::string_view::npos) return reply;
  // The reason reaches logs and terminals: control and non-ASCII bytes are not carried over.
  for (const char c : payload.substr(blank + 1, kMaxReason)) {
    reply.Reason += c >= ' ' && c <= '~' ? c : '?';
  }
  return reply;
}

}  // namespace pellucid
