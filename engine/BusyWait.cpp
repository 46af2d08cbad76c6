#include "engine/BusyWait.h"

#include <utility>

namespace pellucid {

TBusyWait::TBusyWait(TBusyPolicy policy, std::function<void()> onTick)
    : policy_(policy), random_(std::random_device{}()) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, std::move(onTick));
}

bool TBusyWait::Begin(const TServerBusy& busy) {
  if (tries_ >= policy_.Retries) return false;
  ++tries_;
  const std::chrono::milliseconds delay = BusyDelay(busy, policy_, random_);
  leftMs_ = static_cast<int>(delay.count() * policy_.SecondMs / 1000);
  stepMs_ = 0;
  Arm();
  return true;
}

bool TBusyWait::Next() {
  if (leftMs_ <= 0) return false;
  Arm();
  return true;
}

int TBusyWait::SecondsLeft() const {
  const int left = leftMs_ + stepMs_;
  return policy_.SecondMs > 0 ? (left + policy_.SecondMs - 1) / policy_.SecondMs : 0;
}

// The first step ends at a whole second, so that every later one shows the next number.
void TBusyWait::Arm() {
  stepMs_ = policy_.SecondMs > 0 ? leftMs_ % policy_.SecondMs : leftMs_;
  if (stepMs_ == 0) stepMs_ = std::min(policy_.SecondMs, leftMs_);
  leftMs_ -= stepMs_;
  timer_.start(stepMs_);
}

}  // namespace pellucid
