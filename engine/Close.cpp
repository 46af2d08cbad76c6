// Closing: the cancel button, the platform's close and its question, and the run's own
// close requests.
#include "engine/UpdateRun.h"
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
  const TStage at = IsClosed() ? finishedIn_ : FStage;
  if (at != TStage::Launch && FAskOnClose) {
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
  windowClosed_ = true;
  if (FCancelled) {
    Finish(TRunEnd::Cancelled, {TCause::UserCancelled});
  } else {
    Finish(TRunEnd::Failed, {TCause::EndedBeforeHandOver});
  }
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

// Unless a close during a box has already closed the window.
void TUpdateRun::CloseIfOpen() {
  if (!windowClosed_) Close();
}

}  // namespace pellucid
