/*
 * Keeps what a run displays in plain members that a test can read afterwards, and answers its
 * questions without a window. Captions and the page hold only their latest value, while rows,
 * hints, boxes and bar positions accumulate in order.
 */
#include "tests/support/RecordingView.h"

#include <QDeadlineTimer>
#include <QEventLoop>

#include "toolkit/Gbk.h"

namespace pellucid::test {

void TRecordingView::SetCaption(TControl control, const std::string& text) {
  Captions[control] = text;
}

void TRecordingView::SetColumnCaptions(const std::string& name, const std::string& size,
                                       const std::string& version) {
  ColumnCaptions = {name, size, version};
}

void TRecordingView::AddListRow(const std::string& name, const std::string& size,
                                const std::string& version) {
  Rows.push_back({name, size, version});
}

void TRecordingView::AddHint(const std::string& line) { Hints.push_back(line); }

void TRecordingView::ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) {
  const TProgressDisplay display = ProgressDisplay(done, total, rule);
  Captions[TControl::lblPosition] = std::to_string(display.Percent) + "%";
  BarLefts.push_back(display.BarLeft);
}

void TRecordingView::ShowPage(int index) { Page = index; }

TBoxAnswer TRecordingView::Ask(const TMessageBox& box) {
  Boxes.push_back(box);
  // The hook runs before Answers is read, so an answer it queues can still serve this very box.
  if (OnAsk) OnAsk(box);
  if (!Answers.empty()) {
    TBoxAnswer answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  if (DefaultAnswer) return *DefaultAnswer;
  switch (box.Buttons) {
    case TBoxButtons::YesNo:
      return TBoxAnswer::Yes;
    case TBoxButtons::OkCancel:
    case TBoxButtons::Ok:
      return TBoxAnswer::Ok;
  }
  return TBoxAnswer::Ok;
}

void TRecordingView::RequestClose() {
  ++CloseRequests;
  // The request is counted even when the run declines it or none is attached; Closed needs the
  // run's consent.
  if (run_ != nullptr && run_->HandleCloseRequest()) Closed = true;
}

void TRecordingView::TranslateWindow(const std::string& moduleKey) { TranslatedModule = moduleKey; }

bool RunEventsUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // A condition that already holds returns without processing events. done() is called repeatedly,
  // and once more after the loop because the last pass may have fulfilled it just as time ran out.
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

std::string Utf8(const std::string& gbk) { return GbkToUtf8(gbk); }
std::string Gbk(const std::string& utf8) { return Utf8ToGbk(utf8); }

}  // namespace pellucid::test
