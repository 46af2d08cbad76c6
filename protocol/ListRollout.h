#pragma once
// The share of installations a release is offered to, as both list forms carry it: a tag of
// the HTTP list's block ("<Rollout>30</Rollout>") and a word of the TCP list's first record
// ("rollout=30" after its other fields). Readers that do not know them pass over both, and
// both lie inside what a list's signature covers. A list without one offers its release to
// every installation.
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr int kFullRollout = 100;
// The tag word of the HTTP list: "<Rollout>30</Rollout>".
inline constexpr std::string_view kRolloutTag = "Rollout";

struct TRollout {
  enum class TState {
    Absent,      // offered to every installation
    Given,       // Percent holds it
    Unreadable,  // the list names a share that is not a whole percent from 0 to 100; see Text
  };
  TState State = TState::Absent;
  int Percent = kFullRollout;
  std::string Text{};  // as the list gives it (GBK)
};

// "0" to "100", digits only.
TRollout ReadRolloutPercent(std::string_view text);

TRollout HttpListRollout(std::string_view listText);
// records: the TCP list text without its signature.
TRollout TcpListRollout(std::string_view records);

// What the publisher writes: the tag for the HTTP list's block, and the word the TCP list's
// first record ends with ("&rollout=30", its separator included). Both empty for a release
// offered to every installation, so that such lists stay as they always were.
std::string HttpRolloutTag(int percent);
std::string TcpRolloutWord(int percent);

}  // namespace pellucid
