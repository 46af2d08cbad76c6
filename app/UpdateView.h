#pragma once
// What the run shows and asks. The window, the terminal front end and the tests implement
// it; the run never touches a widget. Every text is GBK, already translated by the run.
#include <cstdint>
#include <string>

#include "toolkit/Progress.h"

namespace pellucid {

enum class TControl { Window, lblHint1, lbl2, lblDownFileName, lblPosition };
enum class TBoxIcon { None, Information, Question, Warning, Error };
enum class TBoxButtons { Ok, YesNo, OkCancel };
enum class TBoxAnswer { Ok, Cancel, Yes, No };

struct TMessageBox {
  std::string Text;
  std::string Caption;
  TBoxIcon Icon = TBoxIcon::None;
  TBoxButtons Buttons = TBoxButtons::Ok;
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
  // ProgressDisplay with the transport's rule.
  virtual void ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) = 0;
  // 0: the list page ts1, 1: the download page ts2.
  virtual void ShowPage(int index) = 0;
  // A modal question; keeps the event loop running until it is answered.
  virtual TBoxAnswer Ask(const TMessageBox& box) = 0;
  // The platform's close request: the view calls TUpdateRun::HandleCloseRequest and, when
  // that allows it, ends.
  virtual void RequestClose() = 0;
  // Translates the design texts and pictures by key (TranslateForm).
  virtual void TranslateWindow(const std::string& moduleKey) = 0;
};

}  // namespace pellucid
