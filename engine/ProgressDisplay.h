#pragma once
// The download display as numbers: the percentage and the left edge of the panel that
// uncovers the bar picture, one arithmetic for both transports; every view formats the
// result through this one function.
#include <cstdint>

namespace pellucid {

// The left edge at which the panel uncovers the whole bar picture.
inline constexpr int kBarFullLeft = 330;

enum class TProgressRule {
  // done * 100 / total in floating point, so that 29 of 100 reads 29%; a total of 0 or less
  // shows 0. Not clamped: more than the total reads above 100%.
  Bytes,
  // The downloads are over: "100%" and the panel pushed past the bar's end.
  Unpacked,
};

struct TProgressDisplay {
  std::int64_t Percent = 0;
  int BarLeft = 0;
};

TProgressDisplay ProgressDisplay(std::int64_t done, std::int64_t total, TProgressRule rule);

}  // namespace pellucid
