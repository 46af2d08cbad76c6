// window_scenes SCENE [LTYPE]: poses the updater window as a run leaves it at one moment, for
// screenshots (scripts/screenshot.sh). SCENE: list, download or handover; LTYPE 2052 (built-in
// Chinese) or 1033 (the English library). The window is fed through its view interface with
// the run's own texts, exactly as the run feeds it.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"
#include "window/TfrmMain.h"

namespace {

using namespace pellucid;

// The built-in text passes through the translation, so the result depends on the language chosen
// by StartLocalization; main calls that before it poses a scene.
std::string T(Txt text) { return TranslateText(Builtin(text)); }

// The window takes GBK bytes. Names in plain ASCII are the same in GBK and UTF-8, so only the
// Chinese one is converted.
void PoseList(TfrmMain& window) {
  window.AddListRow("Sorvantdesk.exe.Zzip", "1048576", "6.1.3.9");
  window.AddListRow(Utf8ToGbk("quotes\\深圳证券交易所行情数据.dat.Zzip"), "20971520", "");
  window.AddListRow("help6.1.chm.Zzip", "20480", "6.1");
  window.AddListRow("readme.txt.Zzip", "312", "");
  window.SetCaption(TControl::lblHint1, T(Txt::ListReceived));
}

void PoseDownload(TfrmMain& window) {
  // The list page is filled first, since a run reaches the download page with its list already
  // received.
  PoseList(window);
  window.ShowPage(1);
  window.AddHint("Sorvantdesk.exe.Zzip" + T(Txt::LogUpgraded));
  window.AddHint(Utf8ToGbk("quotes\\深圳证券交易所行情数据.dat.Zzip") + T(Txt::LogStartDownload));
  window.SetCaption(TControl::lblDownFileName,
                    Utf8ToGbk("Download/quotes/深圳证券交易所行情数据.dat.Zzip"));
  // 149 of 330 is 45.15 percent, shown without its fraction.
  window.ShowProgress(149, 330, TProgressRule::Bytes);  // 45%
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  const QString scene = args.value(1);
  const QString ltype = args.value(2, QStringLiteral("2052"));
  if (scene != u"list" && scene != u"download" && scene != u"handover") {
    std::fputs("usage: window_scenes list|download|handover [LTYPE]\n", stderr);
    return 2;
  }

  QTemporaryDir program;
  const std::filesystem::path dir = program.path().toStdString();
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before StartLocalization is called.
  std::ofstream(dir / "Client.ini", std::ios::binary)
      << "[Language]\r\nLType=" << ltype.toStdString() << "\r\n";
  // 2052 needs no library. Another number looks for a file named after it, so the sample library
  // is copied under that name.
  if (ltype != u"2052") {
    std::filesystem::create_directories(dir / "locales");
    std::filesystem::copy_file(PELLUCID_SAMPLE_LANGLIB,
                               dir / "locales" / ("VQZRes" + ltype.toStdString() + ".dll"));
  }
  StartLocalization(dir.string() + "/", (dir / "pellucidsync").string());

  TfrmMain window;
  window.SetColumnCaptions(TranslateText(Builtin(Txt::ColumnFileName)),
                           TranslateText(Builtin(Txt::ColumnSize)),
                           TranslateText(Builtin(Txt::ColumnVersion)));
  window.SetCaption(TControl::Window,
                    TranslateText(Builtin(Txt::OnlineUpgrade), '2') + "-V1.0.0.7");
  window.show();
  window.TranslateWindow("Pellucidsync");
  if (scene == u"list") PoseList(window);
  if (scene != u"list") PoseDownload(window);
  // Builds on the download scene above and moves it on to the finished state.
  if (scene == u"handover") {
    window.SetCaption(TControl::lbl2, T(Txt::DownloadsComplete));
    window.SetCaption(TControl::lblDownFileName, {});
    window.ShowProgress(1, 1, TProgressRule::Bytes);
    window.AddHint(T(Txt::StartUnpacking));
    window.AddHint(T(Txt::UnpackDone));
    // Ask blocks until the box is answered. Posted with a zero timer, it runs once exec() has
    // started, so the box opens over a window whose event loop is already running.
    QTimer::singleShot(0, &window, [&window] {
      window.Ask(
          {T(Txt::HandOverLine1) + "\r\n" + T(Txt::HandOverLine2) + "\r\n" + T(Txt::HandOverLine3),
           T(Txt::OperationHint), TBoxIcon::Information, TBoxButtons::OkCancel});
    });
  }
  const int status = QApplication::exec();
  // Comes after the event loop, because the box posted above fetches its texts while the loop
  // runs.
  StopLocalization();
  return status;
}
