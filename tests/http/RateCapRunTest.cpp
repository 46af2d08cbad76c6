// The cap on a package's transfer, measured on whole runs against the real servers on
// loopback: nginx over HTTP (through pellucidsync-cli's --max-rate, and through Client.ini
// with a resumed download) and pellucidsync-server over TCP. The measured average must stay
// within 20 % of the cap.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <cstdint>
#include <regex>
#include <string>

#include "tests/http/RunFixture.h"

namespace pellucid::test {
namespace {

constexpr std::int64_t kCap = 1024 * 1024;
constexpr const char* kCapText = "1M";
constexpr std::size_t kPackageBytes = 3 * 1024 * 1024;  // random, so the package is as large
constexpr std::size_t kResumedFrom = 1024 * 1024;

struct TMeasured {
  std::int64_t Bytes = 0;
  std::int64_t Milliseconds = 0;
  double Rate() const {
    return Milliseconds > 0 ? static_cast<double>(Bytes) * 1000 / static_cast<double>(Milliseconds)
                            : 0;
  }
};

class RateCapRun : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(f_.Release() / "big.bin", RandomBytes(kPackageBytes, 7));
    ASSERT_TRUE(f_.PublishAndServe());
  }

  std::filesystem::path Package() const { return f_.Served() / "Download" / "big.bin.Zzip"; }

  static void ExpectNearTheCap(const TMeasured& m, std::int64_t expectedBytes) {
    RecordProperty("bytes_per_second", std::to_string(static_cast<std::int64_t>(m.Rate())));
    EXPECT_EQ(m.Bytes, expectedBytes);
    EXPECT_NEAR(m.Rate(), static_cast<double>(kCap), 0.2 * static_cast<double>(kCap))
        << m.Bytes << " bytes in " << m.Milliseconds << " ms";
  }

  static TMeasured InProcess(const std::filesystem::path& appDir) {
    TWholeRun run(appDir);
    EXPECT_TRUE(run.Run());
    EXPECT_TRUE(run.run->Outcome().End == TRunEnd::UpgraderStarted)
        << run.run->Outcome().Cause.Text();
    if (run.view.Transfers.size() != 1) {
      ADD_FAILURE() << run.view.Transfers.size() << " transfers";
      return {};
    }
    return {run.view.Transfers[0].Bytes, run.view.Transfers[0].Milliseconds};
  }

  TRunFixture f_{"ratecap-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
};

TEST_F(RateCapRun, HttpFromTheCommandLine) {
  f_.InstallClient();
  QProcess cli;
  cli.setProcessChannelMode(QProcess::MergedChannels);
  cli.start(PELLUCIDSYNC_CLI, {"--app-dir", QString::fromStdString(f_.AppDir().string()), "--yes",
                               "--max-rate", kCapText, "Sorvantdesk.exe"});
  ASSERT_TRUE(cli.waitForFinished(60000));
  const std::string out = cli.readAll().toStdString();
  EXPECT_EQ(cli.exitCode(), 0) << out;
  // The run log's line of the transfer: "..., BYTES bytes in MS ms, complete".
  const std::string log = ReadFile(f_.AppDir() / "DownLoad" / "pellucidsync.log");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"((\d+) bytes in (\d+) ms, complete)")))
      << log;
  ExpectNearTheCap({std::stoll(match[1]), std::stoll(match[2])},
                   static_cast<std::int64_t>(std::filesystem::file_size(Package())));
}

TEST_F(RateCapRun, HttpResumedFromClientIni) {
  f_.InstallClient(std::string("MaxRate=") + kCapText + "\r\n");
  const std::string package = ReadFile(Package());
  WriteFile(f_.AppDir() / "DownLoad" / "big.bin.Zzip", package.substr(0, kResumedFrom));
  ExpectNearTheCap(InProcess(f_.AppDir()),
                   static_cast<std::int64_t>(package.size() - kResumedFrom));
  EXPECT_EQ(ReadFile(f_.AppDir() / "DownLoad" / "big.bin"), ReadFile(f_.Release() / "big.bin"));
}

TEST_F(RateCapRun, TcpFromClientIni) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  QProcess server;
  server.setProcessChannelMode(QProcess::MergedChannels);
  server.start(PELLUCIDSYNC_SERVER, {"--root", QString::fromStdString(f_.Served().string()),
                                     "--listen", "127.0.0.1:" + QString::number(port)});
  QString serverLog;
  ASSERT_TRUE(RunEventsUntil([&] {
    serverLog += QString::fromLocal8Bit(server.readAll());
    return serverLog.contains("listening on");
  })) << serverLog.toStdString();
  WriteFile(f_.AppDir() / "Client.ini",
            Gbk("[在线升级]\r\nDownLoadType=2\r\nURL=127.0.0.1 " + std::to_string(port) +
                "\r\nMaxRate=" + kCapText + "\r\n"));
  WriteFile(f_.AppDir() / "Upgrade.exe", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(f_.AppDir() / "Upgrade.exe", std::filesystem::perms::owner_all);
  ExpectNearTheCap(InProcess(f_.AppDir()),
                   static_cast<std::int64_t>(std::filesystem::file_size(Package())));
  server.kill();
  server.waitForFinished(5000);
}

}  // namespace
}  // namespace pellucid::test
