// Two pellucidsync-cli processes on one installation: the second leaves everything to the
// first while it runs; once the first has ended, killed or not, the installation is free.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/support/RecordingView.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 15000;

class OneRunPerInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that accepts and never answers keeps a TCP run waiting for its list.
    ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    const std::string ini = Gbk("[在线升级]\r\nDownLoadType=2\r\nURL=127.0.0.1 ") +
                            std::to_string(server_.serverPort()) + "\r\n";
    std::ofstream(Dir() / "Client.ini", std::ios::binary) << ini;
  }

  fs::path Dir() const { return dir_.path().toStdString(); }

  void Start(QProcess& cli) const {
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(QStringLiteral(PELLUCIDSYNC_CLI), {"--app-dir", dir_.path(), "Sorvantdesk.exe"});
  }
  // True once a run has asked the server for its list: it is past its start-up.
  bool ListRequested() {
    if (!server_.waitForNewConnection(kWaitMs)) return false;
    QTcpSocket* peer = server_.nextPendingConnection();
    return peer != nullptr && (peer->bytesAvailable() > 0 || peer->waitForReadyRead(kWaitMs));
  }
  // Every file of the installation with its contents; the run log only gains lines.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Dir())) {
      const std::string name = entry.path().lexically_relative(Dir()).string();
      if (name.find("pellucidsync.log") != std::string::npos) continue;
      if (entry.is_directory()) {
        files[name + "/"] = {};
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      files[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return files;
  }

  QTemporaryDir dir_;
  QTcpServer server_;
};

struct THolderCase {
  const char* Name;
  int EndSignal;  // how the first run ends before the second starts; 0: it goes on running
};

TEST_F(OneRunPerInstallation, SecondRunWaitsForNoneAndTouchesNothing) {
  const THolderCase cases[] = {
      {"first run still running", 0},
      {"first run killed", SIGKILL},
      {"first run interrupted", SIGINT},
  };
  for (const THolderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    QProcess first;
    Start(first);
    ASSERT_TRUE(ListRequested()) << first.readAll().toStdString();
    if (c.EndSignal != 0) {
      ::kill(static_cast<pid_t>(first.processId()), c.EndSignal);
      ASSERT_TRUE(first.waitForFinished(kWaitMs));
    }
    const auto before = Snapshot();

    QProcess second;
    Start(second);
    if (c.EndSignal == 0) {
      ASSERT_TRUE(second.waitForFinished(kWaitMs));
      const std::string out = second.readAll().toStdString();
      EXPECT_EQ(second.exitCode(), 1);
      EXPECT_NE(out.find("[升级提示] 另一个升级程序正在运行,本次升级退出."), std::string::npos)
          << out;
      EXPECT_FALSE(server_.waitForNewConnection(200));
      EXPECT_EQ(Snapshot(), before);
    } else {
      EXPECT_TRUE(ListRequested()) << second.readAll().toStdString();
    }
    for (QProcess* cli : {&first, &second}) {
      cli->kill();
      cli->waitForFinished(kWaitMs);
    }
  }
}

}  // namespace
}  // namespace pellucid::test
