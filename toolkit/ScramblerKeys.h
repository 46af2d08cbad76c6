#pragma once
// The three key constants of the payload scrambler. The client and pellucidsync-server both
// include this header, so the two ends cannot drift apart.
#include <cstdint>

namespace pellucid {

inline constexpr std::uint16_t kScrambleSeed = 0xC35A;
inline constexpr std::uint16_t kScrambleMultiplier = 0x6F1B;
inline constexpr std::uint16_t kScrambleAddend = 0x3A97;

}  // namespace pellucid
