#pragma once
// The tests' seam into the run's state: sets up a scene without running the stages before
// it, and reads what a step left behind. Only tests include it.
#include <cstdint>
#include <string>
#include <vector>

#include "app/UpdateRun.h"

namespace pellucid {

class TRunProbe {
 public:
  explicit TRunProbe(TUpdateRun& run) : run_(run) {}

  // Walks the allowed transitions up to stage, each through the run's own checked door.
  void WalkToStage(std::uint8_t stage) {
    while (run_.FStage < stage) run_.SetStage(static_cast<std::uint8_t>(run_.FStage + 1));
  }
  // One change through the checked door, allowed or not.
  void RequestStage(std::uint8_t stage) { run_.SetStage(stage); }
  bool StageClockArmed() const { return run_.tmrStage.isActive(); }

  const std::string& FListUrl() const { return run_.FListUrl; }
  const std::string& FAppPath() const { return run_.FAppPath; }
  const std::string& FUrl() const { return run_.FUrl; }
  const std::string& FTcpAddr() const { return run_.FTcpAddr; }
  const std::string& FTcpPort() const { return run_.FTcpPort; }

  std::string& FClientExe() { return run_.FClientExe; }
  std::vector<TUpdate>& FUpdateList() { return run_.FUpdateList; }
  std::int32_t& FFileIndex() { return run_.FFileIndex; }
  std::int32_t& FDownLoadType() { return run_.FDownLoadType; }
  std::int32_t& FPendingCount() { return run_.FPendingCount; }
  std::string& FChmVersion() { return run_.FChmVersion; }
  bool& FAskOnClose() { return run_.FAskOnClose; }

 private:
  TUpdateRun& run_;
};

}  // namespace pellucid
