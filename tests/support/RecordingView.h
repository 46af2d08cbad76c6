#pragma once
// A view for tests: records what the run shows and answers questions from a script.
#include <QCoreApplication>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/UpdateRun.h"
#include "engine/UpdateView.h"

namespace pellucid::test {

struct TListRow {
  std::string Name, Size, Version;
};

class TRecordingView : public TUpdateView {
 public:
  void Attach(TUpdateRun* run) { run_ = run; }

  void SetCaption(TControl control, const std::string& text) override;
  void SetColumnCaptions(const std::string& name, const std::string& size,
                         const std::string& version) override;
  void AddListRow(const std::string& name, const std::string& size,
                  const std::string& version) override;
  void AddHint(const std::string& line) override;
  void ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) override;
  void ShowPage(int index) override;
  void ShowWaiting(const std::string& text) override {
    Waiting.push_back(text);
    if (OnWaiting) OnWaiting(text);
  }
  TBoxAnswer Ask(const TMessageBox& box) override;
  void RequestClose() override;
  void TranslateWindow(const std::string& moduleKey) override;
  void TransferEnded(const TTransferOutcome& outcome) override { Transfers.push_back(outcome); }
  void StageChanged(int from, int to) override {
    StageChanges.emplace_back(from, to);
    if (OnStageChanged) OnStageChanged(from, to);
  }
  void RunFault(const std::string& what) override { Faults.push_back(what); }
  void TransferStarted(int number, int /*count*/, const std::string& /*source*/) override {
    Started.push_back(number);
  }
  void ShowFilesDone(int done, int count) override { FilesDone.emplace_back(done, count); }

  // Answers, in order; when empty the default answer for the buttons is used
  // (Ok, Yes, Ok), unless DefaultAnswer is set.
  std::deque<TBoxAnswer> Answers;
  std::optional<TBoxAnswer> DefaultAnswer;
  // Runs inside Ask, before the answer is taken (e.g. to raise a close meanwhile).
  std::function<void(const TMessageBox&)> OnAsk;
  // Runs as the run changes stage, before the new stage's work (e.g. to change the files that
  // work finds).
  std::function<void(int from, int to)> OnStageChanged;
  // Runs as the countdown of a wait for a busy server moves (e.g. to cancel during it).
  std::function<void(const std::string& text)> OnWaiting;

  std::map<TControl, std::string> Captions;
  std::vector<std::string> ColumnCaptions;
  std::vector<TListRow> Rows;
  std::vector<std::string> Hints;
  std::vector<TMessageBox> Boxes;
  std::vector<TTransferOutcome> Transfers;
  std::vector<std::pair<int, int>> StageChanges;
  std::vector<std::string> Faults;
  std::vector<std::string> Waiting;  // every countdown text; empty where a wait ended
  // The display as the window shows it: the last percentage as lblPosition's caption, and
  // every left edge of the bar.
  std::vector<int> BarLefts;
  std::vector<int> Started;                    // the numbers of the transfers started
  std::vector<std::pair<int, int>> FilesDone;  // files done of files, as each was told
  int Page = 0;
  int CloseRequests = 0;
  bool Closed = false;
  std::string TranslatedModule;

 private:
  TUpdateRun* run_ = nullptr;
};

// Processes events until done() holds or timeoutMs passes; returns done().
bool RunEventsUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// The UTF-8 form of a GBK text, for readable assertions.
std::string Utf8(const std::string& gbk);
// The GBK form of a UTF-8 literal.
std::string Gbk(const std::string& utf8);

}  // namespace pellucid::test
