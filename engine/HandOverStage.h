#pragma once
// The hand-over: the user confirms that the client is closed, then the upgrader is started
// with the client's name and the window closes.
#include "engine/StageWork.h"

namespace pellucid {

class TUpdateRun;

class TConfirmStage final : public TStageWork {
 public:
  explicit TConfirmStage(TUpdateRun& run) : run_(run) {}
  void Tick() override;

 private:
  TUpdateRun& run_;
};

class TLaunchStage final : public TStageWork {
 public:
  explicit TLaunchStage(TUpdateRun& run) : run_(run) {}
  void Tick() override;

 private:
  void RunUpgrader();

  TUpdateRun& run_;
};

}  // namespace pellucid
