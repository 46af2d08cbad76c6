// pellucidsync: the updater window. Started by the client with its executable's name.
#include <QApplication>
#include <QFile>
#include <QStringList>
#include <string>
#include <vector>

#include "app/TfrmMain.h"
#include "app/UpdateRun.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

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
  QApplication app(argc, argv);

  // PELLUCIDSYNC_APP_DIR lets the demo and the tests run the program on a prepared folder.
  QString appDir = qEnvironmentVariable("PELLUCIDSYNC_APP_DIR");
  if (appDir.isEmpty()) appDir = QCoreApplication::applicationDirPath();
  std::string programDir = NativeBytes(appDir);
  if (programDir.empty() || programDir.back() != '/') programDir += '/';
  const std::string programFile = NativeBytes(QCoreApplication::applicationFilePath());
  TLocalizationScope localization(programDir, programFile);

  // Arguments are texts of the run: GBK like every name they are compared with.
  std::vector<std::string> args;
  const QStringList arguments = QCoreApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    args.push_back(pellucid::Utf8ToGbk(arguments[i].toStdString()));
  }

  pellucid::TfrmMain window;
  pellucid::TUpdateRun run(window, {.AppDir = NativeBytes(appDir), .SelfExe = programFile});
  window.SetRun(&run);

  if (!run.FormCreate(args) || run.EndRequested()) return 1;
  window.show();
  run.FormShow();
  app.exec();
  return run.UpgraderStarted() ? 0 : 1;
}
