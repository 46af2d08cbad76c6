// The run's one door: the stage clock's ticks and the transport's reports enter here, one at
// a time, and every change of stage is checked against the table.
#include <QLoggingCategory>
#include <utility>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"

namespace pellucid {

namespace {

// Off unless asked for: QT_LOGGING_RULES="pellucidsync.stage.debug=true".
Q_LOGGING_CATEGORY(lcStage, "pellucidsync.stage", QtInfoMsg)

}  // namespace

void TUpdateRun::Feed(std::function<void()> event) {
  if (IsClosed()) return;
  // A box keeps the event loop running: what arrives meanwhile waits for the step that
  // opened it.
  if (handling_) {
    waiting_.push_back(std::move(event));
    return;
  }
  Hold(event);
}

void TUpdateRun::Hold(const std::function<void()>& step) {
  if (handling_) {
    step();
    return;
  }
  handling_ = true;
  step();
  while (!waiting_.empty() && !IsClosed()) {
    const std::function<void()> next = std::move(waiting_.front());
    waiting_.pop_front();
    next();
  }
  waiting_.clear();
  handling_ = false;
}

void TUpdateRun::SetStage(std::uint8_t to, std::source_location from) {
  if (!TStageTable::Allowed(FStage, to)) {
    const std::string fault = TStageTable::Fault(FStage, to, from.function_name());
    qCCritical(lcStage, "%s", fault.c_str());
    view_.RunFault(fault);
    return;
  }
  qCDebug(lcStage, "%u -> %u in %s:%u", static_cast<unsigned>(FStage), static_cast<unsigned>(to),
          from.function_name(), static_cast<unsigned>(from.line()));
  view_.StageChanged(FStage, to);
  FStage = to;
}

void TUpdateRun::ArmStageClock() {
  if (FDownLoadType >= 1 && FDownLoadType <= 3) tmrStage.start();
}

void TUpdateRun::StageTick() {
  switch (FStage) {
    case kStageList:
      if (FTransport) FTransport->FetchList(ListKeyConfigured());
      break;
    case kStageDownload:
      view_.ShowPage(1);
      StartDownloads();
      break;
    case kStageUnpack:
      UnpackPackages();
      break;
    case kStageConfirm:
      ConfirmHandOver();
      break;
    case kStageLaunch:
      RunUpgrader();
      Close();
      break;
    default:
      break;
  }
}

void TUpdateRun::CloseIfOpen() {
  if (!IsClosed()) Close();
}

void TUpdateRun::Fail(std::string cause) {
  if (FOutcome.Cause.empty()) FOutcome.Cause = std::move(cause);
}

}  // namespace pellucid
