#include "engine/ProgressDisplay.h"

#include <cmath>
#include <limits>

namespace pellucid {

namespace {

constexpr int kUnpackedLeft = 350;

// Truncated toward zero and held inside T's range.
template <typename T>
T Truncated(double value) {
  const double t = std::trunc(value);
  if (!(t > static_cast<double>(std::numeric_limits<T>::min()))) {
    return std::numeric_limits<T>::min();
  }
  if (!(t < static_cast<double>(std::numeric_limits<T>::max()))) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(t);
}

}  // namespace

TProgressDisplay ProgressDisplay(std::int64_t done, std::int64_t total, TProgressRule rule) {
  const auto d = static_cast<double>(done);
  const auto t = static_cast<double>(total);
  switch (rule) {
    case TProgressRule::Bytes:
      if (total <= 0) return {};
      return {Truncated<std::int64_t>(d * 100 / t), Truncated<int>(d * kBarFullLeft / t)};
    case TProgressRule::Unpacked:
      return {100, kUnpackedLeft};
  }
  return {};
}

}  // namespace pellucid
