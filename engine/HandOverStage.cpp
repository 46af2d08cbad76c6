#include "engine/HandOverStage.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <system_error>

#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "protocol/PackageNames.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

std::string Translated(Txt text) { return TranslateText(Builtin(text), '0'); }

}  // namespace

void TConfirmStage::Tick() {
  const std::string text = Translated(Txt::HandOverLine1) + "\r\n" +
                           Translated(Txt::HandOverLine2) + "\r\n" + Translated(Txt::HandOverLine3);
  const TBoxAnswer answer = run_.View().Ask(
      {text, Translated(Txt::OperationHint), TBoxIcon::Information, TBoxButtons::OkCancel});
  if (run_.IsClosed()) return;
  if (answer != TBoxAnswer::Ok) {
    run_.Finish(TRunEnd::Cancelled, {TCause::HandOverDeclined});
    run_.SkipCloseQuestion();
    run_.Close();
    return;
  }
  run_.Advance(TStage::Launch);
}

void TLaunchStage::Tick() {
  RunUpgrader();
  run_.Close();
}

void TLaunchStage::RunUpgrader() {
  const TRunState& state = run_.State();
  const std::filesystem::path upgrader = state.FsPath(std::string(kUpgraderName));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(upgrader, ec)) {
    run_.Finish(TRunEnd::Failed, {TCause::UpgraderMissing});
    return;
  }
  // No shell: the client's argument reaches the upgrader as words, as a command line would
  // split it, but never as shell syntax.
  const QStringList arguments = QString::fromStdString(GbkToUtf8(state.FClientExe))
                                    .split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (QProcess::startDetached(QString::fromStdString(upgrader.string()), arguments,
                              QString::fromStdString(state.FAppPath))) {
    run_.Finish(TRunEnd::UpgraderStarted);
  } else {
    run_.Finish(TRunEnd::Failed, {TCause::UpgraderNotStarted});
  }
}

}  // namespace pellucid
