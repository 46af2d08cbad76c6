#pragma once
// Why the server drops a client or refuses a newcomer. Each text is what the log says after
// "dropped: " or "refused: " (followed, for some, by the case's detail: a name, a number, a
// system error) and the reason label of its metric, so the two can never disagree.
#include <array>
#include <cstddef>
#include <string_view>

namespace pellucid::server {

enum class TDrop : unsigned char {
  AskedNothing,
  RequestNotWhole,
  TakesNoData,
  QuietTimeout,
  MadeRoom,
  BadPacketTag,
  TooMuchRequestData,
  MalformedRequest,
  UnknownListRequest,
  UnknownCommand,
  FileNotOffered,
  FileOutsideFolder,
  CannotOpen,
  ShortRead,
  SendFailed,
  CannotUseSocket,
  ListUnavailable,
};

inline constexpr std::array<std::string_view, 17> kDropTexts = {
    "asked nothing",
    "request not whole in time",
    "the client takes no data",
    "quiet timeout",
    "quiet client closed to make room",
    "bad packet tag",
    "too much unanswered request data",
    "malformed request",
    "unknown list request",
    "unknown command",
    "file not offered",
    "file outside the folder",
    "cannot open",
    "short read",
    "send failed",
    "cannot use the socket",
    "list unavailable",
};

static_assert(kDropTexts.size() == static_cast<std::size_t>(TDrop::ListUnavailable) + 1);

enum class TRefusal : unsigned char { ServerFull, TooManyFromAddress };

inline constexpr std::array<std::string_view, 2> kRefusalTexts = {
    "server full",
    "too many connections from this address",
};

static_assert(kRefusalTexts.size() == static_cast<std::size_t>(TRefusal::TooManyFromAddress) + 1);

constexpr std::string_view Text(TDrop reason) {
  return kDropTexts[static_cast<std::size_t>(reason)];
}
constexpr std::string_view Text(TRefusal reason) {
  return kRefusalTexts[static_cast<std::size_t>(reason)];
}

}  // namespace pellucid::server
