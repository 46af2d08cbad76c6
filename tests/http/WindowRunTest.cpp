// A whole update in the window under offscreen, from the list page to the launch of the
// upgrader, with every message box answered by a timer as a user would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "engine/UpdateRun.h"
#include "tests/http/RunFixture.h"
#include "window/TfrmMain.h"
#include "wiring/TransportChoice.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

TEST(WindowRun, FromTheListToTheUpgrader) {
  TRunFixture f("window");
  fs::create_directories(f.Release() / "sub");
  fs::copy_file(fs::path(PELLUCIDSYNC_FIXTURE_DIR) / "with_version.dll",
                f.Release() / "Sorvantdesk.exe");
  WriteFile(f.Release() / "sub" / "data.txt", RandomBytes(100 * 1024, 3));
  ASSERT_TRUE(f.PublishAndServe());
  f.InstallClient();

  QStringList boxes;
  QTimer answerer;
  answerer.setInterval(20);
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    boxes << box->text();
    QAbstractButton* yes = box->button(QMessageBox::Yes);
    box->button(QMessageBox::Ok) != nullptr ? box->button(QMessageBox::Ok)->click() : yes->click();
  });
  answerer.start();

  TfrmMain window;
  TRunOptions options;
  options.AppDir = f.AppDir();
  options.StageIntervalMs = 50;
  options.HeaderTimeoutMs = 5000;
  options.BodyStallTimeoutMs = 5000;
  TUpdateRun run(window, options, MakeTransport);
  window.SetRun(&run);
  bool closed = false;
  QObject::connect(&run, &TUpdateRun::closed, [&] { closed = true; });
  ASSERT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
  window.show();
  run.FormShow();

  ASSERT_TRUE(RunEventsUntil([&] { return closed; }, 60000));
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted);
  ASSERT_TRUE(RunEventsUntil([&] { return fs::exists(f.AppDir() / "upgrade-started.txt"); }));
  EXPECT_EQ(f.UpgraderRecord(), "Sorvantdesk.exe\n" + f.AppDir().string() + "\n");
  ASSERT_EQ(boxes.size(), 1) << boxes.join("|").toStdString();
  EXPECT_TRUE(boxes[0].startsWith(QString::fromUtf8("升级文件下载完毕")));
  EXPECT_EQ(window.findChild<QTreeWidget*>("lv1")->topLevelItemCount(), 2);
  EXPECT_EQ(window.findChild<QLabel*>("lblPosition")->text(), "100%");
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "sub" / "data.txt"),
            ReadFile(f.Release() / "sub" / "data.txt"));
}

}  // namespace
}  // namespace pellucid::test

int main(int argc, char** argv) {
  // A platform already chosen in the environment is kept. The variable must be set before
  // QApplication is constructed, which reads it.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Otherwise closing the window could end the event loop while the test still waits for the
  // upgrader's record.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
