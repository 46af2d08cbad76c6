#include <memory>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tcp/uMyTcpComm.h"

namespace pellucid {

void TUpdateRun::btn2Click() {
  FCancelled = true;
  Close();
  // The user may think again when asked.
  if (FStage != kStageClosed) FCancelled = false;
}

void TUpdateRun::FormCloseQuery(bool& CanClose) {
  CanClose = true;
  if (FStage != kStageLaunch && FAskOnClose) {
    // Cleared while the question is open, so a close raised meanwhile goes through unasked.
    FAskOnClose = false;
    const TBoxAnswer answer = view_.Ask({TranslateText(Builtin(Txt::ConfirmQuit)),
                                         TranslateText(Builtin(Txt::OperationHint)),
                                         TBoxIcon::Question, TBoxButtons::YesNo});
    CanClose = answer == TBoxAnswer::Yes;
  }
  FAskOnClose = true;
}

void TUpdateRun::FormClose() {
  SetStage(kStageClosed);
  FStopDownload = true;
  tmrWebDownload.stop();
  tmrTcpDown.stop();
  if (FStepDepth == 0) {
    ReleaseRunObjects();
  } else {
    FReleasePending = true;
  }
}

bool TUpdateRun::HandleCloseRequest() {
  bool CanClose = true;
  FormCloseQuery(CanClose);
  if (!CanClose) return false;
  FormClose();
  emit closed();
  return true;
}

void TUpdateRun::Close() { view_.RequestClose(); }

bool TUpdateRun::CanAdvance() const {
  if (FStage == kStageClosed) return false;
  return tmrWebDownload.isActive() || tmrTcpDown.isActive() || FStepDepth > 0 || FTransferActive ||
         (FTcpComm && FTcpComm->IsOpen());
}

TRunEnd TUpdateRun::RunEnd() const {
  if (FUpgraderStarted) return TRunEnd::UpgraderStarted;
  if (FCancelled) return TRunEnd::Cancelled;
  if (FNothingToDo && !FIncomplete) return TRunEnd::NothingToDo;
  return TRunEnd::Failed;
}

void TUpdateRun::ReleaseRunObjects() {
  FReleasePending = false;
  FUpdateList.reset();
  if (FTcpComm) {
    FTcpComm->Disconnect();
    // The release may come from inside the channel's own receive handler: the channel is
    // marked absent now and freed once control is back in the event loop.
    std::shared_ptr<TMyTcpComm> channel(std::move(FTcpComm));
    QMetaObject::invokeMethod(
        this, [channel] {}, Qt::QueuedConnection);
  }
}

TStepScope::TStepScope(TUpdateRun& run) : run_(run) { ++run_.FStepDepth; }

TStepScope::~TStepScope() {
  if (--run_.FStepDepth == 0 && run_.FReleasePending) run_.ReleaseRunObjects();
}

}  // namespace pellucid
