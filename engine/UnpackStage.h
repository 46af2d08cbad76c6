#pragma once
// The unpack stage: every downloaded package is inflated beside itself once every received
// package has its verdict; then the forced-upgrade question and the hand-on to the
// confirmation.
#include <QTimer>
#include <string>

#include "engine/RunState.h"
#include "engine/StageWork.h"

namespace pellucid {

class TUpdateRun;

// Puts the freshly prepared upgrader (a name in the download directory) in place of the
// installed one.
void InstallUpgrader(TRunState& state, const std::string& prepared);

class TUnpackStage final : public TStageWork {
 public:
  explicit TUnpackStage(TUpdateRun& run);

  void Tick() override;
  void Stop() override { tmrChecks.stop(); }

 private:
  // Nothing is unpacked before every received package has its verdict.
  void UnpackSettled();
  // The verdicts of the received packages once all are in; false while one is still hashed.
  bool SettlePackageChecks();
  // Unpacks one downloaded package; false when the run closed meanwhile.
  bool UnpackPackage(const std::string& n);
  void FinishUnpacking();

  TUpdateRun& run_;
  QTimer tmrChecks;  // polls the package checks while the unpacking waits for them
};

}  // namespace pellucid
