// The run log file: what the run shows, stamped, kept after the window has gone.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/LoggedView.h"
#include "engine/RunLog.h"
#include "tests/support/RecordingView.h"
#include "tests/toolkit/TempDir.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunLog, WritesWhatTheViewShowsAndPassesItOn) {
  TempDir dir;
  const fs::path downloads = dir.Path() / "DownLoad";
  TRunLog log([&] { return downloads; });
  TRecordingView shown;
  TLoggedView view(shown, log);

  // Before the run has made its download directory the lines wait.
  view.Ask({Gbk("自动升级程序必须从客户端菜单中启动！"), Gbk("升级提示"), TBoxIcon::Warning,
            TBoxButtons::Ok});
  fs::create_directories(downloads);
  view.StageChanged(0, 1);
  view.SetCaption(TControl::lblHint1, Gbk("升级列表获取完毕！"));
  view.AddHint(Gbk("a.dll.Zzip:开始下载."));
  view.TransferStarted(2, 5, "http://srv/Download/a.dll.Zzip");
  for (int block = 0; block < 3; ++block) {
    view.SetCaption(TControl::lblDownFileName, "Download/a.dll.Zzip");
  }
  view.TransferEnded({.Source = "http://srv/Download/a.dll.Zzip",
                      .Status = 206,
                      .Bytes = 4096,
                      .Milliseconds = 12,
                      .Failure = {}});
  view.TransferEnded({.Source = "http://srv/Download/b.dll.Zzip",
                      .Status = 0,
                      .Bytes = 0,
                      .Milliseconds = 60000,
                      .Failure = "body stalled"});
  view.Ask({Gbk("升级尚未全部完成，确实要退出吗？"), Gbk("操作提示"), TBoxIcon::Question,
            TBoxButtons::YesNo});

  // The view the user sees is unchanged.
  ASSERT_EQ(shown.Boxes.size(), 2u);
  EXPECT_EQ(shown.Hints, std::vector<std::string>{Gbk("a.dll.Zzip:开始下载.")});

  const std::vector<std::string> lines = Lines(downloads / "pellucidsync.log");
  const std::vector<std::string> expected = {
      "box: 升级提示: 自动升级程序必须从客户端菜单中启动！",
      "answer: OK",
      "stage: 0 -> 1",
      "status: 升级列表获取完毕！",
      "log: a.dll.Zzip:开始下载.",
      "transfer: 2/5 http://srv/Download/a.dll.Zzip",
      "file: Download/a.dll.Zzip",
      "transfer: http://srv/Download/a.dll.Zzip status 206, 4096 bytes in 12 ms, complete",
      "transfer: http://srv/Download/b.dll.Zzip, 0 bytes in 60000 ms, failed: body stalled",
      "box: 操作提示: 升级尚未全部完成，确实要退出吗？",
      "answer: Yes",
  };
  ASSERT_EQ(lines.size(), expected.size());
  const QRegularExpression stamp(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(stamp.match(QString::fromStdString(lines[i])).hasMatch());
    EXPECT_EQ(lines[i].substr(24), expected[i]);
  }
}

TEST(RunLog, AppendsAcrossRunsAndRotatesAtItsSize) {
  TempDir dir;
  for (int run = 0; run < 2; ++run) {
    TRunLog log([&] { return dir.Path(); }, 1000);
    log.Write("log", "first line of run " + std::to_string(run));
  }
  EXPECT_EQ(Lines(dir.Path() / "pellucidsync.log").size(), 2u);

  TRunLog log([&] { return dir.Path(); }, 1000);
  // Line breaks inside a box text stay inside its one line.
  log.Write("box", "line one\r\nline two");
  EXPECT_EQ(Lines(dir.Path() / "pellucidsync.log").back().substr(24), "box: line one | line two");
  for (int i = 0; i < 40; ++i) log.Write("log", std::string(40, 'x'));
  EXPECT_LE(fs::file_size(dir.Path() / "pellucidsync.log"), 1000u);
  EXPECT_TRUE(fs::exists(dir.Path() / "pellucidsync.log.1"));
  EXPECT_LE(fs::file_size(dir.Path() / "pellucidsync.log.1"), 1000u);
}

}  // namespace
}  // namespace pellucid::test
