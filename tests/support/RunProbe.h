#pragma once
// The tests' window into the run's state: reads what start-up and the steps left behind, and
// changes nothing; scenes come from the run's own inputs. Only tests include it.
#include <cstdint>
#include <string>
#include <variant>

#include "engine/DownloadStage.h"
#include "engine/UpdateRun.h"

namespace pellucid {

class TRunProbe {
 public:
  explicit TRunProbe(TUpdateRun& run) : run_(run) {}

  bool StageClockArmed() const { return run_.tmrStage.isActive(); }

  std::string FListUrl() const { return run_.FListUrl; }
  std::string FAppPath() const { return run_.state_.FAppPath; }
  std::string FUrl() const { return run_.state_.Config.Url; }
  std::string FTcpAddr() const { return Tcp() ? Tcp()->Addr : std::string(); }
  std::string FTcpPort() const { return Tcp() ? Tcp()->Port : std::string(); }
  std::string FClientExe() const { return run_.state_.FClientExe; }
  std::string FChmVersion() const { return run_.state_.FChmVersion; }
  // 0 while Client.ini was not read.
  std::int32_t FDownLoadType() const {
    return run_.configRead_ ? run_.state_.Config.DownLoadType : 0;
  }
  std::int32_t FFileIndex() const { return run_.Download().FileIndex(); }
  bool FAskOnClose() const { return run_.FAskOnClose; }

 private:
  const TTcpRoute* Tcp() const {
    return run_.transportConfig_ ? std::get_if<TTcpRoute>(&run_.transportConfig_->Route) : nullptr;
  }

  TUpdateRun& run_;
};

}  // namespace pellucid
