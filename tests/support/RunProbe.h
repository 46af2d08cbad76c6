#pragma once
// The tests' seam into the run's state: sets up a stage without running the ones before
// it, and reads what a step left behind. Only tests and benchmarks include it.
#include <QTimer>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/UpdateRun.h"

namespace pellucid {

class TRunProbe {
 public:
  explicit TRunProbe(TUpdateRun& run) : run_(run) {}

  // Through the run's own door, so that the change is traced like any other.
  void SetStage(std::uint8_t stage) { run_.SetStage(stage); }

  std::string& FListUrl() { return run_.FListUrl; }
  std::string& FAppPath() { return run_.FAppPath; }
  std::string& FClientExe() { return run_.FClientExe; }
  std::optional<std::vector<TUpdate>>& FUpdateList() { return run_.FUpdateList; }
  bool& FStopDownload() { return run_.FStopDownload; }
  std::int32_t& FFileIndex() { return run_.FFileIndex; }
  std::int32_t& FDownLoadType() { return run_.FDownLoadType; }
  std::string& FUrl() { return run_.FUrl; }
  std::string& FTcpAddr() { return run_.FTcpAddr; }
  std::string& FTcpPort() { return run_.FTcpPort; }
  std::int32_t& FPendingCount() { return run_.FPendingCount; }
  std::string& FChmVersion() { return run_.FChmVersion; }
  bool& FAskOnClose() { return run_.FAskOnClose; }
  TNetworkSettings& FNetwork() { return run_.FNetwork; }
  QTimer& tmrWebDownload() { return run_.tmrWebDownload; }
  QTimer& tmrTcpDown() { return run_.tmrTcpDown; }

 private:
  TUpdateRun& run_;
};

}  // namespace pellucid
