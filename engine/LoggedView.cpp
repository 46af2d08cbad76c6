#include "engine/LoggedView.h"

#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

const char* CaptionKind(TControl control) {
  switch (control) {
    case TControl::Window:
      return "title";
    case TControl::lblHint1:
    case TControl::lbl2:
      return "status";
    case TControl::lblDownFileName:
      return "file";
    case TControl::lblPosition:
      break;
  }
  return "progress";
}

}  // namespace

void TLoggedView::SetCaption(TControl control, const std::string& text) {
  if (control == TControl::lblDownFileName) {
    if (text != fileName_ && !text.empty()) log_.Write("file", GbkToUtf8(text));
    fileName_ = text;
  } else if (control != TControl::lblPosition) {
    log_.Write(CaptionKind(control), GbkToUtf8(text));
  }
  shown_.SetCaption(control, text);
}

void TLoggedView::SetColumnCaptions(const std::string& name, const std::string& size,
                                    const std::string& version) {
  shown_.SetColumnCaptions(name, size, version);
}

void TLoggedView::AddListRow(const std::string& name, const std::string& size,
                             const std::string& version) {
  log_.Write("row", GbkToUtf8(name) + " | " + GbkToUtf8(size) + " | " + GbkToUtf8(version));
  shown_.AddListRow(name, size, version);
}

void TLoggedView::AddHint(const std::string& line) {
  log_.Write("log", GbkToUtf8(line));
  shown_.AddHint(line);
}

void TLoggedView::ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) {
  shown_.ShowProgress(done, total, rule);
}

void TLoggedView::ShowPage(int index) { shown_.ShowPage(index); }

TBoxAnswer TLoggedView::Ask(const TMessageBox& box) {
  const std::string caption = GbkToUtf8(box.Caption);
  const std::string shown = (caption.empty() ? "" : caption + ": ") + GbkToUtf8(box.Text);
  log_.Write("box", shown);
  const TBoxAnswer answer = shown_.Ask(box);
  log_.Write("answer", AnswerName(answer));
  return answer;
}

void TLoggedView::RequestClose() { shown_.RequestClose(); }

void TLoggedView::TranslateWindow(const std::string& moduleKey) {
  shown_.TranslateWindow(moduleKey);
}

void TLoggedView::StageChanged(int from, int to) {
  log_.Write("stage", std::to_string(from) + " -> " + std::to_string(to));
  shown_.StageChanged(from, to);
}

void TLoggedView::TransferStarted(int number, int count, const std::string& source) {
  log_.Write("transfer",
             std::to_string(number) + "/" + std::to_string(count) + " " + GbkToUtf8(source));
  shown_.TransferStarted(number, count, source);
}

void TLoggedView::TransferEnded(const TTransferOutcome& outcome) {
  std::string line = GbkToUtf8(outcome.Source);
  if (outcome.Status != 0) line += " status " + std::to_string(outcome.Status);
  line += ", " + std::to_string(outcome.Bytes) + " bytes in " +
          std::to_string(outcome.Milliseconds) + " ms, " +
          (outcome.Failure.empty() ? std::string("complete") : "failed: " + outcome.Failure);
  log_.Write("transfer", line);
  shown_.TransferEnded(outcome);
}

void TLoggedView::RunFault(const std::string& what) {
  log_.Write("fault", what);
  shown_.RunFault(what);
}

}  // namespace pellucid
