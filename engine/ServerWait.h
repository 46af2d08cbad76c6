#pragma once
// A server that says it is busy is waited for and asked again, a few times, with the
// countdown in the status line; a close ends the wait at once. Each stage that asks the
// server keeps one.
#include <functional>
#include <string>

#include "engine/BusyWait.h"

namespace pellucid {

class TUpdateRun;
class TStageWork;

class TServerWait {
 public:
  // Its ticks enter the run's door and are handled while owner is the current stage.
  TServerWait(TUpdateRun& run, TStageWork& owner);

  // Starts the wait after the server said busy (cause says how); retry runs when it is over.
  // False when the fetch has used up its tries.
  bool Begin(const TServerBusy& busy, const std::string& cause, std::function<void()> retry);
  // A new fetch starts with every try.
  void Reset() { wait_.Reset(); }
  void Stop() { wait_.Stop(); }

 private:
  void Tick();
  std::string CountdownText() const;

  TUpdateRun& run_;
  TBusyWait wait_;
  std::function<void()> retry_;
};

}  // namespace pellucid
