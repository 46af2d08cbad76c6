#pragma once
// The updater's window: the fixed layout of frmMain and the view the run talks to.
#include <QWidget>

#include "engine/TransferRate.h"
#include "engine/UpdateView.h"

class QFrame;
class QLabel;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTreeWidget;

namespace pellucid {

class TUpdateRun;

class TfrmMain : public QWidget, public TUpdateView {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The run needs the window as its view first, so it is attached afterwards.
  void SetRun(TUpdateRun* run) { run_ = run; }

  void SetCaption(TControl control, const std::string& text) override;
  void SetColumnCaptions(const std::string& name, const std::string& size,
                         const std::string& version) override;
  void AddListRow(const std::string& name, const std::string& size,
                  const std::string& version) override;
  void AddHint(const std::string& line) override;
  void ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) override;
  void ShowWaiting(const std::string& text) override;
  void ShowPage(int index) override;
  TBoxAnswer Ask(const TMessageBox& box) override;
  void RequestClose() override;
  void TranslateWindow(const std::string& moduleKey) override;
  void TransferStarted(int number, int count, const std::string& source) override;
  void ShowFilesDone(int done, int count) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* AddLabel(QWidget* parent, const char* name, QRect geometry, const QString& text);
  QLabel* LabelOf(TControl control) const;
  // lblDownFileName: elided in the middle to the room it has, the whole name in its tooltip.
  void ShowFileName(const QString& name);
  // lblSpeed: the measured rate, its right edge where the file name's room ends; the name
  // then ends before it.
  void ShowSpeed(const QString& rate);
  void ElideFileName();
  // Steps of the constructor, in the order the controls are stacked.
  void SetUpFrame();
  void BuildPageControl();   // pnl1 with the banner and the page control
  void BuildListPage();      // ts1
  void BuildDownloadPage();  // ts2
  void BuildCancelButton();
  void DismissOpenBoxes();

  QFrame* pnl1;
  QLabel* Image1;
  QTabWidget* pgcDownFile;
  QWidget* ts1;
  QTreeWidget* lv1;
  QLabel* lblHint1;
  QWidget* ts2;
  QLabel* lbl2;
  QLabel* lblDownFileName;
  QLabel* lblSpeed;
  QLabel* lblPosition;
  QFrame* pnl2;
  QLabel* img1;
  QFrame* pnlProcessBar;
  QLabel* lblUnZipHint;
  QTextEdit* redtHint;
  QPushButton* btn2;

  TUpdateRun* run_ = nullptr;
  QLabel* waitingOn_ = nullptr;      // the status label that shows a countdown
  QString statusBeforeWait_;         // what it showed before
  bool closing_ = false;             // inside closeEvent
  bool closedWhileClosing_ = false;  // a nested close request was granted
  bool hintStarted_ = false;         // redtHint holds at least one line
  TRateMeter rateMeter_;
  // With several packages in flight the display is the whole download's: its rate is not
  // restarted by each file, and the percentage names the files done.
  bool wholeDownload_ = false;
  QString filesDone_;
  TRateMeter::TClock::time_point speedShown_{};
};

}  // namespace pellucid
