#pragma once
// What the run shows and asks. The window, the terminal front end and the tests implement
// it; the run never touches a widget. Every text is GBK, already translated by the run.
#include <cstdint>
#include <string>

#include "engine/ProgressDisplay.h"

namespace pellucid {

enum class TControl { Window, lblHint1, lbl2, lblDownFileName, lblPosition };
enum class TBoxIcon { None, Information, Question, Warning, Error };
enum class TBoxButtons { Ok, YesNo, OkCancel };
enum class TBoxAnswer { Ok, Cancel, Yes, No };

// The answer's English word, as the terminal and the run log print it.
inline const char* AnswerName(TBoxAnswer answer) {
  switch (answer) {
    case TBoxAnswer::Ok:
      return "OK";
    case TBoxAnswer::Cancel:
      return "Cancel";
    case TBoxAnswer::Yes:
      return "Yes";
    case TBoxAnswer::No:
      return "No";
  }
  return "?";
}

// How one transfer ended, for the run log.
struct TTransferOutcome {
  std::string Source;  // the URL, or the file name over TCP (GBK)
  int Status = 0;      // the HTTP status of the reply; 0 when there was none
  std::int64_t Bytes = 0;
  std::int64_t Milliseconds = 0;
  std::string Failure;  // empty when the file is complete; else why not (UTF-8)
};

struct TMessageBox {
  std::string Text;
  std::string Caption;
  TBoxIcon Icon = TBoxIcon::None;
  TBoxButtons Buttons = TBoxButtons::Ok;
  // Yes hands a set of files with some missing to the upgrader.
  bool ForcesUpgrade = false;
};

class TUpdateView {
 public:
  virtual ~TUpdateView() = default;

  // TControl::Window sets the title.
  virtual void SetCaption(TControl control, const std::string& text) = 0;
  virtual void SetColumnCaptions(const std::string& name, const std::string& size,
                                 const std::string& version) = 0;
  virtual void AddListRow(const std::string& name, const std::string& size,
                          const std::string& version) = 0;
  virtual void AddHint(const std::string& line) = 0;
  // The download display: bytes done of total, turned into a percentage and the bar by
  // ProgressDisplay.
  virtual void ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) = 0;
  // With several packages in flight, the files of the download done so far of those to fetch,
  // told with each change of the whole download's progress.
  virtual void ShowFilesDone(int /*done*/, int /*count*/) {}
  // Packages unpacked so far of those to unpack. The window shows the full bar all along.
  virtual void ShowUnpacked(int /*done*/, int /*count*/) {}
  // The countdown of a wait for a busy server, in the status line of the page shown, once a
  // second; empty when the wait is over and the status line shows what it showed before.
  virtual void ShowWaiting(const std::string& /*text*/) {}
  // 0: the list page ts1, 1: the download page ts2.
  virtual void ShowPage(int index) = 0;
  // A modal question; keeps the event loop running until it is answered.
  virtual TBoxAnswer Ask(const TMessageBox& box) = 0;
  // The platform's close request: the view calls TUpdateRun::HandleCloseRequest and, when
  // that allows it, ends.
  virtual void RequestClose() = 0;
  // Translates the design texts and pictures by key (TranslateForm).
  virtual void TranslateWindow(const std::string& moduleKey) = 0;

  // Events that the window does not show: the run log records them, the terminal numbers
  // its files by them.
  virtual void StageChanged(int /*from*/, int /*to*/) {}
  // number counts from 1 through count, the entries of the list.
  virtual void TransferStarted(int /*number*/, int /*count*/, const std::string& /*source*/) {}
  virtual void TransferEnded(const TTransferOutcome& /*outcome*/) {}
  // A fault of the run itself, such as a stage change outside the table.
  virtual void RunFault(const std::string& /*what*/) {}
};

}  // namespace pellucid
