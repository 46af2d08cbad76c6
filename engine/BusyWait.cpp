#include "engine/BusyWait.h"

#include <utility>

namespace pellucid {

TBusyWait::TBusyWait(TBusyPolicy policy, std::function<void()> onTick)
    : policy_(policy), random_(std::random_device{}()) {
  timer_.setSingleShot(true);
  // A coarse timer may fire up to 5 % early; the server asked for at least its time.
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, std::move(onTick));
}

bool TBusyWait::Begin(const TServerBusy& busy) {
  if (tries_ >= policy_.Retries) return false;
  ++tries_;
  const std::chrono::milliseconds delay = BusyDelay(busy, policy_, random_);
  end_ = TClock::now() + std::chrono::milliseconds(delay.count() * policy_.SecondMs / 1000);
  Arm();
  return true;
}

bool TBusyWait::Next() {
  if (LeftMs() <= 0) return false;
  Arm();
  return true;
}

std::int64_t TBusyWait::LeftMs() const {
  return std::max<std::int64_t>(
      0, std::chrono::ceil<std::chrono::milliseconds>(end_ - TClock::now()).count());
}

int TBusyWait::SecondsLeft() const {
  const std::int64_t left = LeftMs();
  return static_cast<int>(policy_.SecondMs > 0 ? (left + policy_.SecondMs - 1) / policy_.SecondMs
                                               : 0);
}

// Each step ends at a whole second before the end, so that every tick shows the next number.
void TBusyWait::Arm() {
  const std::int64_t left = LeftMs();
  std::int64_t step = policy_.SecondMs > 0 ? left % policy_.SecondMs : left;
  if (step == 0) step = std::min<std::int64_t>(policy_.SecondMs, left);
  timer_.start(static_cast<int>(step));
}

}  // namespace pellucid
