// pellucidsync-cli: the update run in a terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "engine/LoggedView.h"
#include "engine/RunLog.h"
#include "engine/UpdateRun.h"
#include "i18n/uTranslation.h"
#include "terminal/ProgramOptions.h"
#include "terminal/TerminalView.h"
#include "wiring/TransportChoice.h"

namespace {

using namespace pellucid;

constexpr int kExitStarted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNothingToDo = 3;
constexpr int kExitCancelled = 4;

std::filesystem::path PathOf(const QString& text) {
  return std::filesystem::path(text.toStdU16String());
}

// Ctrl-C is turned into a byte on a pipe, read by the event loop.
int gInterruptPipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gInterruptPipe[1], &byte, 1);
}

bool InstallInterruptPipe() {
  if (::pipe(gInterruptPipe) != 0) return false;
  for (int fd : gInterruptPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(gInterruptPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the program at once, should the close itself get stuck.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  return ::sigaction(SIGINT, &action, nullptr) == 0;
}

int ExitStatus(TRunEnd end) {
  switch (end) {
    case TRunEnd::UpgraderStarted:
      return kExitStarted;
    case TRunEnd::NothingToDo:
      return kExitNothingToDo;
    case TRunEnd::Cancelled:
      return kExitCancelled;
    case TRunEnd::Failed:
      break;
  }
  return kExitFailed;
}

// Shows the run and keeps the event loop going until the run ends.
int DriveRun(TUpdateRun& run, TTerminalView& view) {
  run.FormShow();

  // An end that no close followed: nothing is left to move the run on.
  const auto sayStopped = [&run, &view] {
    if (!run.WindowClosed()) view.PrintLine("Nothing can move the update on any more; stopping.");
  };
  const auto stop = [sayStopped] {
    sayStopped();
    QCoreApplication::exit();
  };
  // Exiting also ends a question that still waits on the terminal.
  QObject::connect(&run, &TUpdateRun::closed, &run, [] { QCoreApplication::exit(); });
  QObject::connect(&run, &TUpdateRun::ended, &run, stop);

  std::optional<QSocketNotifier> interrupts;
  if (InstallInterruptPipe()) {
    interrupts.emplace(gInterruptPipe[0], QSocketNotifier::Read);
    QObject::connect(&*interrupts, &QSocketNotifier::activated, &run, [&] {
      char byte = 0;
      [[maybe_unused]] const ssize_t n = ::read(gInterruptPipe[0], &byte, 1);
      view.PrintLine("Interrupted: cancelling the update.");
      run.btn2Click();
    });
  } else {
    std::perror("pellucidsync-cli: Ctrl-C cannot cancel the update");
  }

  // The run may have ended while it started.
  if (run.Ended()) {
    sayStopped();
  } else {
    QCoreApplication::exec();
  }
  const TRunOutcome& outcome = run.Outcome();
  if (outcome.End == TRunEnd::Failed) view.PrintLine("The update failed: " + outcome.Cause.Text());
  return ExitStatus(outcome.End);
}

int RunUpdate(const TRunCommand& args) {
  const std::filesystem::path appDir =
      args.AppDir ? *args.AppDir : PathOf(QCoreApplication::applicationDirPath());
  const std::string selfExe = PathOf(QCoreApplication::applicationFilePath()).string();
  std::error_code ec;
  const std::filesystem::path fullAppDir = std::filesystem::absolute(appDir, ec);
  const std::string programDir = ((ec ? appDir : fullAppDir) / "").string();
  const std::string programFile =
      programDir + PathOf(QFileInfo(QCoreApplication::applicationFilePath()).fileName()).string();

  StartLocalization(programDir, programFile);

  const bool inIsTty = ::isatty(STDIN_FILENO) == 1;
  const TAnswerPolicy policy =
      args.Policy.value_or(inIsTty ? TAnswerPolicy::Terminal : TAnswerPolicy::No);
  TTerminalView view(policy, stdout, ::isatty(STDOUT_FILENO) == 1, STDIN_FILENO);
  TRunOptions options;
  options.AppDir = appDir;
  options.SelfExe = selfExe;
  options.MaxRate = args.MaxRate;

  int status = kExitFailed;
  {
    const TUpdateRun* runOfLog = nullptr;
    TRunLog runLog(
        [&] { return runOfLog ? runOfLog->DownloadDirPath() : std::filesystem::path(); });
    TLoggedView logged(view, runLog);
    TUpdateRun run(logged, options, MakeTransport);
    runOfLog = &run;
    view.Attach(&run);
    if (run.FormCreate(args.RunArgs)) {
      if (run.EndRequested()) {
        view.PrintLine("No update run was started.");
      } else {
        status = DriveRun(run, view);
      }
    }
  }

  StopLocalization();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const TRunCommand command = ReadCliCommand(CommandArguments(argc, argv));
  if (command.Exit) return Finish(*command.Exit);
  QCoreApplication app(argc, argv);
  return RunUpdate(command);
}
