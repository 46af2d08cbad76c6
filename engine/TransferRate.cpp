#include "engine/TransferRate.h"

#include <cstdio>

namespace pellucid {

namespace {

constexpr double kRateAfterSeconds = 0.5;

}  // namespace

double TRateMeter::Update(std::int64_t done, TClock::time_point now) {
  if (!started_ || done < startBytes_) {
    started_ = true;
    startBytes_ = done;
    startTime_ = now;
    return 0;
  }
  const double seconds = std::chrono::duration<double>(now - startTime_).count();
  if (seconds < kRateAfterSeconds) return 0;
  return static_cast<double>(done - startBytes_) / seconds;
}

std::string RateText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond < 1024) {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  } else if (bytesPerSecond < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
  }
  return text;
}

}  // namespace pellucid
