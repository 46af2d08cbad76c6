#pragma once
// The update run in a terminal: every text the window would show is printed as a line
// (UTF-8), questions are answered from a fixed choice or asked on the terminal.
#include <QElapsedTimer>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "engine/TransferRate.h"
#include "engine/UpdateRun.h"
#include "engine/UpdateView.h"

namespace pellucid {

enum class TAnswerPolicy {
  Yes,       // proceed: Yes / OK, but No to handing an incomplete set to the upgrader
  Force,     // Yes / OK to every question
  No,        // decline: No / Cancel
  Terminal,  // ask on the terminal (y/n)
};

class TTerminalView : public TUpdateView {
 public:
  // out receives every line; progress is drawn as a bar only when outIsTty.
  TTerminalView(TAnswerPolicy policy, std::FILE* out, bool outIsTty, int inFd);
  ~TTerminalView() override;
  TTerminalView(const TTerminalView&) = delete;
  TTerminalView& operator=(const TTerminalView&) = delete;

  void Attach(TUpdateRun* run) { run_ = run; }
  // Prints a line of the front end's own (UTF-8).
  void PrintLine(const std::string& utf8);

  void SetCaption(TControl control, const std::string& text) override;
  void SetColumnCaptions(const std::string& name, const std::string& size,
                         const std::string& version) override;
  void AddListRow(const std::string& name, const std::string& size,
                  const std::string& version) override;
  void AddHint(const std::string& line) override;
  void ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) override;
  void ShowUnpacked(int done, int count) override;
  void ShowWaiting(const std::string& text) override;
  void ShowPage(int index) override;
  TBoxAnswer Ask(const TMessageBox& box) override;
  void RequestClose() override;
  void TranslateWindow(const std::string& moduleKey) override;
  void TransferStarted(int number, int count, const std::string& source) override;
  void ShowFilesDone(int done, int count) override;

 private:
  void DrawProgress();
  void EndBarLine();
  // Waits, with the event loop running, for a y/n line; false when the loop was ended
  // (the run closed) or input ended.
  bool AskTerminal(const std::string& prompt, bool& positive);

  TAnswerPolicy policy_;
  std::FILE* out_;
  bool outIsTty_;
  int inFd_;
  TUpdateRun* run_ = nullptr;
  int closeDepth_ = 0;  // inside a close request: its question is always answered Yes
  std::map<TControl, std::string> captions_;
  std::int64_t percent_ = -1;  // nothing shown yet
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  int fileNumber_ = 0;
  int fileCount_ = 0;
  TRateMeter rateMeter_;
  // With several packages in flight the line is the whole download's: files done of files,
  // and one rate for all.
  bool wholeDownload_ = false;
  double bytesPerSecond_ = 0;  // measured at the last report
  std::string drawn_;          // the progress line on screen
  std::int64_t drawnPercent_ = -1;
  QElapsedTimer drawClock_;
  int lastPrintedTenth_ = -1;
  bool barOnScreen_ = false;
  std::string inputBuffer_;
};

}  // namespace pellucid
