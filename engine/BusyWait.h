#pragma once
// The wait before a fetch is tried again after the server said it was busy: how long (the
// server's own time, capped, or a jittered back-off), how many tries are left, and the
// countdown of the wait in whole seconds. It only counts; the run shows the countdown and
// tries again.
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "transport/Transport.h"

namespace pellucid {

struct TBusyPolicy {
  int Retries = 3;          // tries after the first answer that said busy
  int MaxWaitSeconds = 60;  // the longest wait a server's time may ask for
  int BackoffMinMs = 2000;  // without the server's time: a wait drawn from this range,
  int BackoffMaxMs = 5000;  // so that refused clients do not come back all at once
  int SecondMs = 1000;      // how long one second of a wait lasts; tests shorten it
};

// The wait before the next try, in the server's seconds.
template <typename Random>
std::chrono::milliseconds BusyDelay(const TServerBusy& busy, const TBusyPolicy& policy,
                                    Random& random) {
  if (busy.RetryAfter) {
    // Compared in seconds: a far time in milliseconds would not fit.
    return std::min(*busy.RetryAfter, std::chrono::seconds(policy.MaxWaitSeconds));
  }
  std::uniform_int_distribution<int> backoff(policy.BackoffMinMs, policy.BackoffMaxMs);
  return std::chrono::milliseconds(backoff(random));
}

class TBusyWait {
 public:
  // onTick runs at every whole second of the countdown and when the wait is over.
  TBusyWait(TBusyPolicy policy, std::function<void()> onTick);

  // Starts the wait for the answer of the fetch in hand; false when its tries are used up.
  bool Begin(const TServerBusy& busy);
  // At a tick: true while the wait goes on, false once it is over.
  bool Next();
  // A new fetch starts with every try.
  void Reset() { tries_ = 0; }
  void Stop() { timer_.stop(); }
  bool Waiting() const { return timer_.isActive(); }
  // The whole seconds left, rounded up, as the countdown shows them.
  int SecondsLeft() const;
  // The try the wait leads to, from 1, and the most there may be.
  int Try() const { return tries_; }
  int Tries() const { return policy_.Retries; }

 private:
  using TClock = std::chrono::steady_clock;

  // The milliseconds left until the wait's end, rounded up.
  std::int64_t LeftMs() const;
  void Arm();

  TBusyPolicy policy_;
  QTimer timer_;
  std::mt19937 random_;
  int tries_ = 0;
  // Counted from the clock, not from the timer's steps, which may end a little early.
  TClock::time_point end_{};
};

}  // namespace pellucid
