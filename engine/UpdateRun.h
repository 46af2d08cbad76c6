#pragma once
// The update run: the stage, the one door through which every event enters, the transport,
// the view and the outcome. The work of each stage is an object of its own (StageWork.h);
// what they share is the run state (RunState.h). Every event (a clock tick, a transport's
// report, a stage's own timer) enters through the door and is handled whole, by the current
// stage, before the next; one that arrives while a box is open waits for it.
#include <QObject>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "engine/BusyWait.h"
#include "engine/OutcomeReport.h"
#include "engine/ReportStep.h"
#include "engine/RunState.h"
#include "engine/Stage.h"
#include "engine/StageWork.h"
#include "engine/UpdateView.h"
#include "protocol/Cause.h"
#include "toolkit/InstallationLock.h"
#include "transport/Transport.h"

namespace pellucid {

class TListStage;
class TDownloadStage;

struct TRunOptions {
  std::filesystem::path AppDir;    // the program directory
  std::string SelfExe;             // the updater's own executable, for the title's version
  int StageIntervalMs = 1000;      // period of the one-shot stage clock
  int HeaderTimeoutMs = 60000;     // longest wait for one byte of an HTTP reply header
  int BodyStallTimeoutMs = 60000;  // longest wait for a body block before the transfer ends
  // Bytes per second a package may arrive at, given on the command line: wins over
  // Client.ini's MaxRate; 0 for no cap.
  std::optional<std::int64_t> MaxRate{};
  TBusyPolicy Busy{};  // waits and tries again when the server is busy
};

class TUpdateRun : public QObject {
  Q_OBJECT

 public:
  TUpdateRun(TUpdateView& view, TRunOptions options, TTransportFactory makeTransport,
             QObject* parent = nullptr);
  ~TUpdateRun() override;

  // ---- start-up (Startup.cpp)
  // args are the command-line arguments after the program name. False when the run
  // refused to start (no argument): the application should end.
  bool FormCreate(const std::vector<std::string>& args);
  void ReadConfig();
  void FormShow();
  // True when ReadConfig asked the application to end (Client.ini missing).
  bool EndRequested() const { return FEndRequested; }

  // ---- closing (Close.cpp)
  void btn2Click();
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  // The platform close: FormCloseQuery, then FormClose when allowed. True when closed.
  bool HandleCloseRequest();
  // Asks the view to close the window (the run's own close requests).
  void Close();
  void CloseIfOpen();

  // ---- the outcome
  // Writes the outcome, enters the closed stage, stops what could move the run on and
  // signals ended(); only the first call of a run does.
  void Finish(TRunEnd end, TRunCause cause = {},
              std::source_location from = std::source_location::current());
  // A failure that does not end the run (a package, an unpack); a failed run reports the
  // first of them.
  void NoteFailure(TRunCause cause);
  bool FailureNoted() const { return firstFailure_.has_value(); }
  bool Ended() const { return IsClosed(); }
  // The window's close went through (FormClose).
  bool WindowClosed() const { return windowClosed_; }
  const TRunOutcome& Outcome() const { return FOutcome; }
  // Until the outcome report of an ended run has gone or its time is up.
  void AwaitReport() { reportStep_.Wait(); }

  // ---- for the stages
  TStage Stage() const { return FStage; }
  bool IsClosed() const { return FStage == TStage::Closed; }
  // Enters the next stage and arms the stage clock for its work.
  void Advance(TStage to, std::source_location from = std::source_location::current());
  // Handles event now, or after the one being handled, with the stage current by then;
  // nothing once the run closed.
  void Feed(std::function<void(TStageWork&)> event);
  TTransport& Transport() { return *FTransport; }
  TRunState& State() { return state_; }
  const TRunState& State() const { return state_; }
  TUpdateView& View() { return view_; }
  const TRunOptions& Options() const { return options_; }
  void AddHint(const std::string& Text) { state_.AddHint(Text); }
  // The close that follows needs no confirmation.
  void SkipCloseQuestion() { FAskOnClose = false; }

  const std::vector<TUpdate>& Entries() const { return state_.FUpdateList; }
  std::int32_t PendingCount() const { return state_.FPendingCount; }
  std::filesystem::path DownloadDirPath() const { return state_.DownloadDirPath(); }
  TListStage& List();
  TDownloadStage& Download();
  // The work of a stage, whether current or not (the tests reach a stage's steps here).
  TStageWork& Work(TStage stage) { return *stages_.at(stage); }

 signals:
  // The window closed (FormClose completed).
  void closed();
  // The outcome is written (Finish).
  void ended();

 private:
  // Runs step with the door held, unless a step already holds it; what arrives meanwhile is
  // handled after step.
  void Hold(const std::function<void()>& step);
  void SetStage(TStage to, std::source_location from = std::source_location::current());
  TStageWork* Current();
  void ConnectTransport(TTransportKind kind);
  // Client.ini's CAFile: absolute, or a name in the program directory.
  std::filesystem::path CaFilePath() const;
  // The connection ended outside what the current stage expects.
  void ConnectionEnded();
  void ReadMaxRate();
  // With a report address, the outcome goes to it (RunReport.cpp); without, nothing is sent.
  void Report();
  // Fills in whether the previous run's hand-over took, and keeps this run's for the next.
  void JudgeHandOver(TOutcomeReport& report);

  TUpdateView& view_;
  TRunOptions options_;
  TTransportFactory makeTransport_;
  TRunState state_;
  std::map<TStage, std::unique_ptr<TStageWork>> stages_;  // closed has none
  QTimer tmrStage;                                        // the one-shot stage clock
  bool handling_ = false;                                 // an event is being handled
  std::deque<std::function<void()>> waiting_;
  bool FEndRequested = false;
  bool FCancelled = false;
  TRunOutcome FOutcome{TRunEnd::Failed, {TCause::EndedBeforeHandOver}};
  std::optional<TRunCause> firstFailure_;
  TStage finishedIn_ = TStage::List;  // the stage the run was in when it finished
  bool endToSignal_ = false;          // finished in a step: ended() once the door is free
  bool windowClosed_ = false;
  bool configRead_ = false;
  std::optional<TTransportConfig> transportConfig_;  // what the transport was made from
  // Milliseconds spent in each stage before the closed one, and when the current one began.
  std::array<std::int64_t, kTimedStages> stageMs_{};
  std::chrono::steady_clock::time_point stageSince_ = std::chrono::steady_clock::now();
  TReportStep reportStep_;

  // ---- run state
  std::string FListUrl;
  TStage FStage = TStage::List;
  std::unique_ptr<TTransport> FTransport;
  bool FAskOnClose = false;
  std::int64_t FMaxRate = 0;
  TInstallationLock FInstallationLock;  // held from start-up until the run is destroyed

  friend class TRunProbe;  // the tests' seam (tests/support/RunProbe.h)
};

}  // namespace pellucid
