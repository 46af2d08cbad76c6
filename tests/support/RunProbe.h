#pragma once
// The tests' window into the run's state: reads what start-up and the steps left behind, and
// changes nothing; scenes come from the run's own inputs. Only tests include it.
#include <cstdint>
#include <string>

#include "app/UpdateRun.h"

namespace pellucid {

class TRunProbe {
 public:
  explicit TRunProbe(const TUpdateRun& run) : run_(run) {}

  bool StageClockArmed() const { return run_.tmrStage.isActive(); }

  std::string FListUrl() const { return run_.FListUrl; }
  std::string FAppPath() const { return run_.FAppPath; }
  std::string FUrl() const { return run_.FUrl; }
  std::string FTcpAddr() const { return run_.FTcpAddr; }
  std::string FTcpPort() const { return run_.FTcpPort; }
  std::string FClientExe() const { return run_.FClientExe; }
  std::string FChmVersion() const { return run_.FChmVersion; }
  std::int32_t FDownLoadType() const { return run_.FDownLoadType; }
  std::int32_t FFileIndex() const { return run_.FFileIndex; }
  bool FAskOnClose() const { return run_.FAskOnClose; }

 private:
  const TUpdateRun& run_;
};

}  // namespace pellucid
