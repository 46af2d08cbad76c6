#pragma once
// A view that writes what the run shows to the run log file and passes it on to the view
// the user sees, which stays as it was.
#include <cstdint>
#include <string>

#include "engine/RunLog.h"
#include "engine/UpdateView.h"

namespace pellucid {

class TLoggedView : public TUpdateView {
 public:
  TLoggedView(TUpdateView& shown, TRunLog& log) : shown_(shown), log_(log) {}

  void SetCaption(TControl control, const std::string& text) override;
  void SetColumnCaptions(const std::string& name, const std::string& size,
                         const std::string& version) override;
  void AddListRow(const std::string& name, const std::string& size,
                  const std::string& version) override;
  void AddHint(const std::string& line) override;
  void ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) override;
  void ShowUnpacked(int done, int count) override { shown_.ShowUnpacked(done, count); }
  void ShowFilesDone(int done, int count) override { shown_.ShowFilesDone(done, count); }
  // Not logged: the run's log line says when a wait starts and why.
  void ShowWaiting(const std::string& text) override { shown_.ShowWaiting(text); }
  void ShowPage(int index) override;
  TBoxAnswer Ask(const TMessageBox& box) override;
  void RequestClose() override;
  void TranslateWindow(const std::string& moduleKey) override;
  void StageChanged(int from, int to) override;
  void TransferStarted(int number, int count, const std::string& source) override;
  void TransferEnded(const TTransferOutcome& outcome) override;
  void RunFault(const std::string& what) override;

 private:
  TUpdateView& shown_;
  TRunLog& log_;
  std::string fileName_;  // lblDownFileName is set again with every block
};

}  // namespace pellucid
