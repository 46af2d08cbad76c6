// pellucidsync: the updater window. Started by the client with its executable's name.
#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <string>

#include "engine/BoxButtons.h"
#include "engine/LoggedView.h"
#include "engine/RunLog.h"
#include "engine/UpdateRun.h"
#include "i18n/uTranslation.h"
#include "terminal/ProgramOptions.h"
#include "window/TfrmMain.h"
#include "wiring/TransportChoice.h"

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

}  // namespace

int main(int argc, char** argv) {
  // Options are answered before any window exists, so that they also work without a display.
  const pellucid::TRunCommand command =
      pellucid::ReadWindowCommand(pellucid::CommandArguments(argc, argv));
  if (command.Exit) return pellucid::Finish(*command.Exit);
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

  pellucid::TfrmMain window;
  const pellucid::TUpdateRun* runOfLog = nullptr;
  pellucid::TRunLog runLog(
      [&] { return runOfLog ? runOfLog->DownloadDirPath() : std::filesystem::path(); });
  pellucid::TLoggedView logged(window, runLog);
  pellucid::TUpdateRun run(logged, {.AppDir = NativeBytes(appDir), .SelfExe = programFile},
                           pellucid::MakeTransport);
  runOfLog = &run;
  window.SetRun(&run);

  if (!run.FormCreate(command.RunArgs) || run.EndRequested()) return 1;
  window.show();
  run.FormShow();
  app.exec();
  return run.Outcome().End == pellucid::TRunEnd::UpgraderStarted ? 0 : 1;
}
