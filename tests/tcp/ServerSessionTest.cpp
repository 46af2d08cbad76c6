// How long the update server keeps a client: a silent or stuck one is dropped soon, a served
// one waiting while its user confirms the hand-over is kept.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "tests/support/RecordingView.h"
#include "toolkit/Packet.h"
#include "toolkit/ZlibInflater.h"
#include "toolkit/uSDK.h"
#include "tools/server/UpdateServer.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr int kIdleMs = 300;

class ServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path download = fs::path(root_.path().toStdString()) / "Download";
    fs::create_directories(download);
    std::ofstream(download / "a.txt.Zzip", std::ios::binary) << DeflateBytes("a\n");
    std::ofstream(download / "update.txt", std::ios::binary)
        << "[update]<FileCount>1</FileCount><FileName1>a.txt.Zzip</FileName1><Ver1></Ver1>"
           "<Size1>10</Size1><Url1>http://127.0.0.1/Download/a.txt.Zzip</Url1>[/update]";
    server::TServerOptions options{root_.path().toStdString()};
    options.IdleTimeoutMs = kIdleMs;
    server_ = std::make_unique<server::TUpdateServer>(options);
    ASSERT_TRUE(server_->Listen(QHostAddress::LocalHost, 0));
    socket_.connectToHost(QHostAddress::LocalHost, server_->ServerPort());
    ASSERT_TRUE(RunEventsUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }));
  }

  void Send(const std::string& bytes) {
    socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  // True when the server has closed the connection within timeoutMs.
  bool DroppedWithin(int timeoutMs) {
    return RunEventsUntil(
        [&] {
          socket_.readAll();
          return socket_.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
  }

  QTemporaryDir root_;
  std::unique_ptr<server::TUpdateServer> server_;
  QTcpSocket socket_;
};

TEST_F(ServerSession, DropsAClientThatNeverAsks) { EXPECT_TRUE(DroppedWithin(kIdleMs * 10)); }

TEST_F(ServerSession, DropsAClientStuckInTheMiddleOfARequest) {
  const std::string request =
      EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
  Send(request.substr(0, 7));
  EXPECT_TRUE(DroppedWithin(kIdleMs * 10));
}

TEST_F(ServerSession, KeepsAServedClientThatWaitsForItsUser) {
  Send(EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList")));
  ASSERT_TRUE(RunEventsUntil([&] { return socket_.bytesAvailable() > 0; }));
  EXPECT_FALSE(DroppedWithin(kIdleMs * 5));
}

}  // namespace
}  // namespace pellucid::test
