/*
 * Asks the user to confirm the hand-over, then starts the upgrade program as a detached process.
 * ConfirmHandOver moves to the launch stage only on Ok; RunUpgrader records its result in FOutcome
 * or through Fail.
 */
#include <QProcess>
#include <QString>
#include <QStringList>
#include <system_error>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"
#include "toolkit/PackageNames.h"

namespace pellucid {

namespace {

std::string Translated(Txt text) { return TranslateText(Builtin(text), '0'); }

}  // namespace

void TUpdateRun::ConfirmHandOver() {
  const std::string text = Translated(Txt::HandOverLine1) + "\r\n" +
                           Translated(Txt::HandOverLine2) + "\r\n" + Translated(Txt::HandOverLine3);
  const TBoxAnswer answer = view_.Ask(
      {text, Translated(Txt::OperationHint), TBoxIcon::Information, TBoxButtons::OkCancel});
  // The run can be closed while the question is open; the answer is then dropped and no stage is
  // set.
  if (IsClosed()) return;
  if (answer != TBoxAnswer::Ok) {
    FCancelled = true;
    FAskOnClose = false;
    Close();
    return;
  }
  SetStage(kStageLaunch);
  ArmStageClock();
}

void TUpdateRun::RunUpgrader() {
  const std::filesystem::path upgrader = FsPath(std::string(kUpgraderName));
  std::error_code ec;
  // With ec, a failed lookup does not throw and counts as a missing file.
  if (!std::filesystem::is_regular_file(upgrader, ec)) {
    Fail("Upgrade.exe is missing");
    return;
  }
  // No shell: the client's argument reaches the upgrader as words, as a command line would
  // split it, but never as shell syntax.
  const QStringList arguments =
      QString::fromStdString(GbkToUtf8(FClientExe)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  // FAppPath becomes the working directory. Success means only that the process started; its exit
  // is not awaited.
  if (QProcess::startDetached(QString::fromStdString(upgrader.string()), arguments,
                              QString::fromStdString(FAppPath))) {
    FOutcome = {TRunEnd::UpgraderStarted, {}};
  } else {
    Fail("Upgrade.exe could not be started");
  }
}

}  // namespace pellucid
