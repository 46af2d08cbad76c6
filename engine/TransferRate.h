#pragma once
// The measured rate of a package's transfer as the views show it: the bytes since the
// transfer's first report over the time since then.
#include <chrono>
#include <cstdint>
#include <string>

namespace pellucid {

class TRateMeter {
 public:
  using TClock = std::chrono::steady_clock;

  // A new transfer: the next report is its first.
  void Restart() { started_ = false; }
  // Bytes per second since the first report; 0 until half a second has passed, before which
  // a rate says more about the connection's set-up than about the transfer. done counts the
  // file's bytes: a resumed file starts with the part it had.
  double Update(std::int64_t done, TClock::time_point now);

 private:
  bool started_ = false;
  std::int64_t startBytes_ = 0;
  TClock::time_point startTime_{};
};

// "512 B/s", "100.0 KiB/s", "1.2 MiB/s": units of 1,024, as the cap is given.
std::string RateText(double bytesPerSecond);

}  // namespace pellucid
