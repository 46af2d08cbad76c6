// pellucidsync: the updater window. Started by the client with its executable's name.
#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/BoxButtons.h"
#include "app/LoggedView.h"
#include "app/RunLog.h"
#include "app/TfrmMain.h"
#include "app/UpdateRun.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"
#include "transport/TransportChoice.h"

namespace {

// The localization unit is bound for the whole process and released on every way out.
class TLocalizationScope {
 public:
  TLocalizationScope(const std::string& programDir, const std::string& programFile) {
    pellucid::StartLocalization(programDir, programFile);
  }
  ~TLocalizationScope() { pellucid::StopLocalization(); }
  TLocalizationScope(const TLocalizationScope&) = delete;
  TLocalizationScope& operator=(const TLocalizationScope&) = delete;
};

std::string NativeBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

const char kUsage[] =
    "Usage: pellucidsync CLIENT_EXE\n"
    "\n"
    "The online update window. The client starts it from its menu with the file name of its\n"
    "executable; Client.ini, DownLoad/, Upgrade.exe and locales/ are looked up in this\n"
    "program's directory (or in $PELLUCIDSYNC_APP_DIR).\n"
    "\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Exit status: 0 the upgrader was started, 1 the run ended otherwise, 2 usage error.\n";

// Options are answered before any window exists, so that they also work without a display.
// A client name never starts with "-"; nothing when the run should start.
std::optional<int> AnswerOptions(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '-') return std::nullopt;
  const std::string_view option = argv[1];
  if (option == "-h" || option == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (option == "-V" || option == "--version") {
    std::puts("pellucidsync " PELLUCIDSYNC_VERSION);
    return 0;
  }
  std::fprintf(stderr, "pellucidsync: unknown option %s\n%s", argv[1], kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> answered = AnswerOptions(argc, argv)) return *answered;
  QApplication app(argc, argv);

  // PELLUCIDSYNC_APP_DIR lets the demo and the tests run the program on a prepared folder.
  QString appDir = qEnvironmentVariable("PELLUCIDSYNC_APP_DIR");
  if (appDir.isEmpty()) appDir = QCoreApplication::applicationDirPath();
  std::string programDir = NativeBytes(appDir);
  if (programDir.empty() || programDir.back() != '/') programDir += '/';
  const std::string programFile = NativeBytes(QCoreApplication::applicationFilePath());
  TLocalizationScope localization(programDir, programFile);
  // Box buttons that the language library does not name take the toolkit's own captions.
  QTranslator toolkitTexts;
  if (const auto locale = pellucid::ToolkitLocaleOf(pellucid::LangInfo.LType);
      locale &&
      toolkitTexts.load(QLocale(QString::fromStdString(*locale)), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&toolkitTexts);
  }

  // Arguments are texts of the run: GBK like every name they are compared with.
  std::vector<std::string> args;
  const QStringList arguments = QCoreApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    args.push_back(pellucid::Utf8ToGbk(arguments[i].toStdString()));
  }

  pellucid::TfrmMain window;
  const pellucid::TUpdateRun* runOfLog = nullptr;
  pellucid::TRunLog runLog(
      [&] { return runOfLog ? runOfLog->DownloadDirPath() : std::filesystem::path(); });
  pellucid::TLoggedView logged(window, runLog);
  pellucid::TUpdateRun run(logged, {.AppDir = NativeBytes(appDir), .SelfExe = programFile},
                           pellucid::MakeTransport);
  runOfLog = &run;
  window.SetRun(&run);

  if (!run.FormCreate(args) || run.EndRequested()) return 1;
  window.show();
  run.FormShow();
  app.exec();
  return run.UpgraderStarted() ? 0 : 1;
}
