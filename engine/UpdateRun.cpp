// The run's one door, its stage and its outcome.
#include "engine/UpdateRun.h"

#include <QLoggingCategory>
#include <utility>

#include "engine/DownloadStage.h"
#include "engine/ListStage.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"

namespace pellucid {

namespace {

// Off unless asked for: QT_LOGGING_RULES="pellucidsync.stage.debug=true".
Q_LOGGING_CATEGORY(lcStage, "pellucidsync.stage", QtInfoMsg)

}  // namespace

// The reports wait in the download directory: they are written before the installation's lock
// is let go.
TUpdateRun::~TUpdateRun() { reportStep_.Wait(); }

TListStage& TUpdateRun::List() { return static_cast<TListStage&>(Work(TStage::List)); }

TDownloadStage& TUpdateRun::Download() {
  return static_cast<TDownloadStage&>(Work(TStage::Download));
}

TStageWork* TUpdateRun::Current() {
  const auto found = stages_.find(FStage);
  return found == stages_.end() ? nullptr : found->second.get();
}

void TUpdateRun::Feed(std::function<void(TStageWork&)> event) {
  if (IsClosed()) return;
  const auto deliver = [this, event = std::move(event)] {
    if (TStageWork* stage = Current()) event(*stage);
  };
  // A box keeps the event loop running: what arrives meanwhile waits for the step that
  // opened it.
  if (handling_) {
    waiting_.push_back(deliver);
    return;
  }
  Hold(deliver);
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
  if (std::exchange(endToSignal_, false)) emit ended();
}

void TUpdateRun::SetStage(TStage to, std::source_location from) {
  if (!TStageTable::Allowed(FStage, to)) {
    const std::string fault = TStageTable::Fault(FStage, to, from.function_name());
    qCCritical(lcStage, "%s", fault.c_str());
    view_.RunFault(fault);
    return;
  }
  qCDebug(lcStage, "%d -> %d in %s:%u", StageNumber(FStage), StageNumber(to), from.function_name(),
          static_cast<unsigned>(from.line()));
  view_.StageChanged(StageNumber(FStage), StageNumber(to));
  const auto now = std::chrono::steady_clock::now();
  if (const auto left = static_cast<std::size_t>(StageNumber(FStage)); left < stageMs_.size()) {
    stageMs_[left] +=
        std::chrono::duration_cast<std::chrono::milliseconds>(now - stageSince_).count();
  }
  stageSince_ = now;
  FStage = to;
}

void TUpdateRun::Advance(TStage to, std::source_location from) {
  SetStage(to, from);
  if (FStage == to && FTransport) tmrStage.start();
}

void TUpdateRun::NoteFailure(TRunCause cause) {
  if (!firstFailure_) firstFailure_ = std::move(cause);
}

void TUpdateRun::Finish(TRunEnd end, TRunCause cause, std::source_location from) {
  if (IsClosed()) return;
  // What went wrong first is what a failed run reports.
  if (end == TRunEnd::Failed && firstFailure_) cause = *firstFailure_;
  FOutcome = {end, std::move(cause)};
  finishedIn_ = FStage;
  SetStage(TStage::Closed, from);
  tmrStage.stop();
  for (const auto& [stage, work] : stages_) work->Stop();
  if (FTransport) FTransport->Stop();
  Report();
  if (handling_) {
    endToSignal_ = true;
  } else {
    emit ended();
  }
}

void TUpdateRun::ConnectionEnded() {
  view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ConnectionLost), '2'));
  if (FStage == TStage::Launch) return;
  NoteFailure({TCause::ConnectionEnded});
  Finish(TRunEnd::Failed, {TCause::ConnectionEnded});
  CloseIfOpen();
}

}  // namespace pellucid
