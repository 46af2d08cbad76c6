// A client the update server turns away is told when to come back: the run waits, counts
// down and connects again; a client that cannot read the reply sees the refusal it always saw.
#include <QTcpSocket>
#include <chrono>

#include "protocol/Packet.h"
#include "tcp/uMyTcpComm.h"
#include "tests/tcp/TcpRunFixture.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

const std::vector<TPublished> kRelease = {{"readme.txt.Zzip", "release notes\n"}};

// A client from 127.0.0.1 that has its list and stays, holding the one place of its address.
class THolder {
 public:
  explicit THolder(quint16 port) {
    socket_.connectToHost(QHostAddress::LocalHost, port);
    const std::string request =
        EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
    EXPECT_TRUE(RunEventsUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }));
    socket_.write(request.data(), static_cast<qint64>(request.size()));
    EXPECT_TRUE(RunEventsUntil([&] { return socket_.bytesAvailable() > 0; }));
  }
  void Leave() { socket_.abort(); }

 private:
  QTcpSocket socket_;
};

int Count(const QString& log, const QString& piece) { return static_cast<int>(log.count(piece)); }

TEST_F(TcpRunTest, RefusedClientWaitsAndComesBack) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(
      server.Start(Native(published_), port, 30, {"--max-per-address", "1", "--retry-after", "1"}));
  THolder holder(port);
  // The place comes free while the run counts down.
  view_.OnWaiting = [&](const std::string& text) {
    if (!text.empty()) holder.Leave();
  };
  WriteClientIni(2, port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted) << run.Outcome().Cause.Text();
  EXPECT_EQ(ReadBytes(App("DownLoad/readme.txt")), "release notes\n");
  EXPECT_EQ(Count(server.Log(), "refused: too many connections from this address"), 1);
  ASSERT_FALSE(view_.Waiting.empty());
  EXPECT_EQ(Utf8(view_.Waiting.front()), "服务器繁忙,1秒后重试(第1次,共3次)");
  ASSERT_FALSE(view_.Hints.empty());
  EXPECT_EQ(Utf8(view_.Hints.front()),
            "服务器繁忙,1秒后重试(第1次,共3次) (server busy: too many connections from this "
            "address)");
  EXPECT_TRUE(view_.Boxes.size() == 1 && Utf8(view_.Boxes[0].Text).starts_with("升级文件下载完毕"));
}

TEST_F(TcpRunTest, RefusedOnEveryTryEndsAsARefusalAlwaysHas) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(
      server.Start(Native(published_), port, 30, {"--max-per-address", "1", "--retry-after", "0"}));
  THolder holder(port);
  WriteClientIni(3, port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_FALSE(run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(BoxesWith("由于您的网络环境比较差或升级服务器已关闭"), 1);
  EXPECT_EQ(Count(server.Log(), "refused: too many connections from this address"), 4);
}

// The channel as the protocol has always described it: the busy packet is of a command it
// passes over, and the refusal arrives as the one end of the connection.
TEST_F(TcpRunTest, TheBusyReplyIsPassedOverByAChannelThatDoesNotAskForIt) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(
      server.Start(Native(published_), port, 30, {"--max-per-address", "1", "--retry-after", "7"}));
  THolder holder(port);
  QObject context;
  int ends = 0;
  int lists = 0;
  int files = 0;
  TMyTcpComm channel;
  channel.SetServer("127.0.0.1", std::to_string(port));
  channel.SetTarget({&context, [&](std::int32_t lParam) { (lParam == -1 ? ends : lists) += 1; },
                     [&](std::int32_t) { ++files; }, [] { return false; }});
  channel.Connect();
  ASSERT_TRUE(RunEventsUntil([&] { return ends > 0; }));
  // Nothing more arrives later.
  RunEventsUntil([] { return false; }, 200);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(lists, 0);
  EXPECT_EQ(files, 0);
  ASSERT_TRUE(channel.Busy().has_value());
  EXPECT_EQ(channel.Busy()->RetryAfter, std::chrono::seconds(7));
  EXPECT_EQ(channel.Busy()->Reason, "too many connections from this address");
}

}  // namespace
}  // namespace pellucid::test
