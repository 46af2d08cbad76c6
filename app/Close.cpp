#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"

namespace pellucid {

// A close from outside the run's steps holds the door while its question is open, as a
// step's box does: what arrives meanwhile waits for the answer.
void TUpdateRun::btn2Click() {
  Hold([this] {
    FCancelled = true;
    Close();
    // The user may think again when asked.
    if (!IsClosed()) FCancelled = false;
  });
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

// The list and the transport are released with the run, never under a step that is still
// on the stack below an open box: a close only stops what could move the run on.
void TUpdateRun::FormClose() {
  if (!IsClosed()) SetStage(kStageClosed);
  tmrStage.stop();
  tmrChecks.stop();
  busyWait_.Stop();
  if (FTransport) FTransport->Stop();
}

bool TUpdateRun::HandleCloseRequest() {
  bool CanClose = true;
  Hold([this, &CanClose] {
    FormCloseQuery(CanClose);
    if (!CanClose) return;
    FormClose();
    emit closed();
  });
  return CanClose;
}

void TUpdateRun::Close() { view_.RequestClose(); }

bool TUpdateRun::CanAdvance() const {
  if (IsClosed()) return false;
  return tmrStage.isActive() || tmrChecks.isActive() || busyWait_.Waiting() || handling_ ||
         (FTransport && FTransport->Active());
}

TRunOutcome TUpdateRun::Outcome() const {
  if (FOutcome.End == TRunEnd::UpgraderStarted) return FOutcome;
  if (FCancelled) return {TRunEnd::Cancelled, {}};
  if (FNothingToDo && !FIncomplete) return {TRunEnd::NothingToDo, {}};
  return {TRunEnd::Failed,
          FOutcome.Cause.empty() ? "the run ended before the hand-over" : FOutcome.Cause};
}

}  // namespace pellucid
