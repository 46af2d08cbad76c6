// pellucidsync-cli: the update run in a terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/LoggedView.h"
#include "app/RunLog.h"
#include "app/TerminalView.h"
#include "app/UpdateRun.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"
#include "transport/TransportChoice.h"

namespace {

using namespace pellucid;

constexpr int kExitStarted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNothingToDo = 3;
constexpr int kExitCancelled = 4;
constexpr int kAdvancePollMs = 250;
// Two polls in a row, 250 ms apart, must find the run unable to advance. One poll that finds it
// able again sets the count back to 0, so a short gap between two steps does not end the run.
constexpr int kIdlePollsToStop = 2;

const char kUsage[] =
    "Usage: pellucidsync-cli [--app-dir DIR] [--yes|--force|--no] CLIENT_EXE\n"
    "\n"
    "Runs the online update in a terminal, as the updater window would, and prints every\n"
    "message, log line, caption and list row (UTF-8).\n"
    "\n"
    "  CLIENT_EXE     file name of the client executable that starts the update\n"
    "  --app-dir DIR  the client's program directory (default: this program's directory)\n"
    "  --yes          answer every question with Yes / OK (proceed), except the\n"
    "                 forced-upgrade question: files that failed are not handed over\n"
    "  --force        as --yes, and Yes to the forced-upgrade question too\n"
    "  --no           answer every question with No / Cancel (decline)\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Without --yes or --no, questions are asked on the terminal (y/n) when stdin is one,\n"
    "and declined otherwise. Ctrl-C cancels the update like the cancel button.\n"
    "Exit status: 0 the upgrader was started, 1 the run failed, 2 usage error,\n"
    "3 nothing to do (everything current), 4 cancelled or the hand-over declined.\n";

struct TCliArgs {
  std::optional<std::filesystem::path> AppDir;
  std::optional<TAnswerPolicy> Policy;
  std::vector<std::string> RunArgs;  // CLIENT_EXE and what follows, GBK
  bool Help = false;
  bool Version = false;
};

std::filesystem::path PathOf(const QString& text) {
  return std::filesystem::path(text.toStdU16String());
}

// Nothing on error; the reason is printed.
std::optional<TCliArgs> ParseArgs(const QStringList& arguments) {
  TCliArgs parsed;
  bool optionsEnded = false;
  auto fail = [](const std::string& reason) -> std::optional<TCliArgs> {
    std::fprintf(stderr, "pellucidsync-cli: %s\n%s", reason.c_str(), kUsage);
    return std::nullopt;
  };
  // --force includes --yes; --no excludes both.
  auto setPolicy = [&](TAnswerPolicy policy) {
    const bool declines = policy == TAnswerPolicy::No;
    if (parsed.Policy && (*parsed.Policy == TAnswerPolicy::No) != declines) return false;
    if (!parsed.Policy || policy == TAnswerPolicy::Force) parsed.Policy = policy;
    return true;
  };
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    if (optionsEnded || !arg.startsWith(u'-') || arg == u"-") {
      parsed.RunArgs.push_back(Utf8ToGbk(arg.toStdString()));
    } else if (arg == u"--") {
      optionsEnded = true;
    } else if (arg == u"-h" || arg == u"--help") {
      parsed.Help = true;
    } else if (arg == u"-V" || arg == u"--version") {
      parsed.Version = true;
    } else if (arg == u"--yes" || arg == u"--force" || arg == u"--no") {
      const TAnswerPolicy policy = arg == u"--yes"     ? TAnswerPolicy::Yes
                                   : arg == u"--force" ? TAnswerPolicy::Force
                                                       : TAnswerPolicy::No;
      if (!setPolicy(policy)) return fail("--no excludes --yes and --force");
    } else if (arg == u"--app-dir") {
      if (i + 1 >= arguments.size()) return fail("--app-dir needs a directory");
      parsed.AppDir = PathOf(arguments[++i]);
    } else if (arg.startsWith(u"--app-dir=")) {
      const QString dir = arg.mid(10);
      if (dir.isEmpty()) return fail("--app-dir needs a directory");
      parsed.AppDir = PathOf(dir);
    } else {
      return fail("unknown option " + arg.toStdString());
    }
  }
  return parsed;
}

// Ctrl-C is turned into a byte on a pipe, read by the event loop.
int gInterruptPipe[2] = {-1, -1};

// Only write() is called here because it is async-signal-safe, unlike printing or Qt calls. The
// result may be dropped: the pipe only has to become readable.
extern "C" void OnInterrupt(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gInterruptPipe[1], &byte, 1);
}

bool InstallInterruptPipe() {
  if (::pipe(gInterruptPipe) != 0) return false;
  // Close-on-exec keeps both pipe ends out of a program that this process starts.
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

// Shows the run and keeps the event loop going until it closes or can no longer advance.
int DriveRun(TUpdateRun& run, TTerminalView& view) {
  run.FormShow();

  // Exiting also ends a question that still waits on the terminal.
  QObject::connect(&run, &TUpdateRun::closed, &run, [] { QCoreApplication::exit(); });

  QTimer advancePoll;
  int idlePolls = 0;
  advancePoll.setInterval(kAdvancePollMs);
  QObject::connect(&advancePoll, &QTimer::timeout, &run, [&] {
    idlePolls = run.CanAdvance() ? 0 : idlePolls + 1;
    if (idlePolls < kIdlePollsToStop) return;
    advancePoll.stop();
    view.PrintLine("Nothing can move the update on any more; stopping.");
    QCoreApplication::exit();
  });
  advancePoll.start();

  // Filled only when the pipe and the handler are in place; otherwise the update runs on without
  // Ctrl-C cancelling it.
  std::optional<QSocketNotifier> interrupts;
  if (InstallInterruptPipe()) {
    interrupts.emplace(gInterruptPipe[0], QSocketNotifier::Read);
    QObject::connect(&*interrupts, &QSocketNotifier::activated, &run, [&] {
      char byte = 0;
      // The byte must be taken out, or the notifier would fire again and again for the same
      // interrupt.
      [[maybe_unused]] const ssize_t n = ::read(gInterruptPipe[0], &byte, 1);
      view.PrintLine("Interrupted: cancelling the update.");
      run.btn2Click();
    });
  } else {
    std::perror("pellucidsync-cli: Ctrl-C cannot cancel the update");
  }

  QCoreApplication::exec();
  const TRunOutcome outcome = run.Outcome();
  if (outcome.End == TRunEnd::Failed) view.PrintLine("The update failed: " + outcome.Cause);
  return ExitStatus(outcome.End);
}

int RunUpdate(const TCliArgs& args) {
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
  QCoreApplication app(argc, argv);
  const std::optional<TCliArgs> args = ParseArgs(QCoreApplication::arguments());
  if (!args) return kExitUsage;
  if (args->Help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args->Version) {
    std::puts("pellucidsync-cli " PELLUCIDSYNC_VERSION);
    return 0;
  }
  return RunUpdate(*args);
}
