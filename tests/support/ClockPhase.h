#pragma once
// Timers of the event loop may be rounded to a whole second of the monotonic clock; a reply
// sent at a chosen moment within such a second puts the wait it starts where rounding shows.
#include <chrono>
#include <thread>

namespace pellucid::test {

// Sleeps until the monotonic clock is past past into one of its whole seconds; the moment.
inline std::chrono::steady_clock::time_point AtPhase(std::chrono::milliseconds past) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = steady_clock::now();
  steady_clock::time_point at = std::chrono::floor<std::chrono::seconds>(now) + past;
  if (at < now) at += std::chrono::seconds(1);
  std::this_thread::sleep_until(at);
  return steady_clock::now();
}

}  // namespace pellucid::test
