// A client the update server turns away is told when to come back: the run waits, counts
// down and connects again; a client that cannot read the reply sees the refusal it always saw.
#include <QTcpSocket>
#include <algorithm>
#include <chrono>

#include "protocol/BusyReply.h"
#include "protocol/ListReply.h"
#include "protocol/Packet.h"
#include "sign/Sha256.h"
#include "tcp/uMyTcpComm.h"
#include "tests/support/ClockPhase.h"
#include "tests/tcp/TcpRunFixture.h"
#include "toolkit/ZlibDeflater.h"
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

// The list reply that offers update.txt, and update.txt listing app.bin with a patch from the
// installed "old app\n" to the package of "new app\n".
struct TPatchedRelease {
  std::string Package = DeflateBytes("new app\n");
  std::string ListReply = EncodePacket(CMD_GETFILELIST, *EncodeListReply("", {"update.txt"}));
  std::string ListFile() const {
    const std::string patch = "not a patch";
    return "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>app.bin.Zzip</FileName1><Ver1>2.0</"
           "Ver1><Size1>" +
           std::to_string(Package.size()) +
           "</Size1><Url1>http://127.0.0.1/Download/app.bin.Zzip</Url1><FileHash1>" +
           Sha256Hex("new app\n") + "</FileHash1><Patches1>" + Sha256Hex("old app\n") + " " +
           std::to_string(patch.size()) + " " + Sha256Hex(patch) +
           " http://127.0.0.1/Download/app.bin.patch</Patches1>\r\n[/update]\r\n";
  }
};

// The server ends the connection on the patch; the connection the package is then asked on is
// turned away with a busy reply, which is waited for as on the first connection.
TEST_F(TcpRunTest, ABusyReplyAfterAPatchFellBackIsWaitedFor) {
  const TPatchedRelease release;
  WriteBytes(App("app.bin"), "old app\n");
  std::chrono::steady_clock::time_point refusedAt;
  TPacketServer server([&](QTcpSocket& peer, int connection, const std::string& request) {
    if (connection == 1) {
      refusedAt = AtPhase(std::chrono::milliseconds(20));
      SendNow(peer, EncodeBusyReply(std::chrono::seconds(1), "server full"));
      peer.disconnectFromHost();
    } else if (request == "GetDownFileList") {
      SendNow(peer, release.ListReply);
    } else if (request == "update.txt") {
      SendNow(peer, EncodePacket(CMD_GETFILE, release.ListFile()));
    } else if (request == "app.bin.Zzip") {
      SendNow(peer, EncodePacket(CMD_GETFILE, release.Package));
    } else {
      peer.disconnectFromHost();
    }
  });
  WriteClientIni(2, server.Port());
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted) << run.Outcome().Cause.Text();
  EXPECT_EQ(ReadBytes(App("DownLoad/app.bin")), "new app\n");
  EXPECT_EQ(server.Connections, 3);
  EXPECT_TRUE(std::any_of(view_.Hints.begin(), view_.Hints.end(), [](const std::string& hint) {
    return Utf8(hint).find("the server ended the connection during the patch") != std::string::npos;
  }));
  ASSERT_FALSE(view_.Waiting.empty());
  EXPECT_EQ(Utf8(view_.Waiting.front()), "服务器繁忙,1秒后重试(第1次,共3次)");
  ASSERT_FALSE(server.Requests.empty());
  EXPECT_EQ(server.Requests.back().Text, "app.bin.Zzip");
  EXPECT_GE(server.Requests.back().At - refusedAt, std::chrono::seconds(1));
}

// Refused on every try, the package ends the run with the connection error, as a refusal
// always has.
TEST_F(TcpRunTest, APackageRefusedOnEveryTryEndsWithTheConnectionError) {
  const TPatchedRelease release;
  WriteBytes(App("app.bin"), "old app\n");
  TPacketServer server([&](QTcpSocket& peer, int connection, const std::string& request) {
    if (connection >= 1) {
      SendNow(peer, EncodeBusyReply(std::chrono::seconds(1), "server full"));
      peer.disconnectFromHost();
    } else if (request == "GetDownFileList") {
      SendNow(peer, release.ListReply);
    } else if (request == "update.txt") {
      SendNow(peer, EncodePacket(CMD_GETFILE, release.ListFile()));
    } else {
      peer.disconnectFromHost();
    }
  });
  WriteClientIni(2, server.Port());
  TUpdateRun& run = StartRun(20, {.SecondMs = 10});
  ASSERT_TRUE(RunEnded());
  EXPECT_FALSE(run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(server.Connections, 5);
  EXPECT_EQ(BoxesWith("连接错误!下载 < app.bin.Zzip > 失败!"), 1);
}

// Refused with "come back in one second" wherever in the clock's second the refusal falls, the
// run comes back after one second at least.
TEST_F(TcpRunTest, TheWaitIsNeverShorterThanAsked) {
  const std::vector<std::chrono::milliseconds> phases = {
      std::chrono::milliseconds(10), std::chrono::milliseconds(25), std::chrono::milliseconds(40)};
  const std::string listReply =
      EncodePacket(CMD_GETFILELIST,
                   EncodeListReply("readme.txt.Zzip&1.0&" +
                                   std::to_string(DeflateBytes(kRelease[0].Content).size()) + "#"));
  std::vector<std::chrono::steady_clock::time_point> refused;
  TPacketServer server([&](QTcpSocket& peer, int connection, const std::string& request) {
    if (static_cast<std::size_t>(connection) < phases.size()) {
      refused.push_back(AtPhase(phases[refused.size()]));
      SendNow(peer, EncodeBusyReply(std::chrono::seconds(1), "server full"));
      peer.disconnectFromHost();
    } else if (request == "GetDownFileList") {
      SendNow(peer, listReply);
    } else {
      SendNow(peer, EncodePacket(CMD_GETFILE, DeflateBytes(kRelease[0].Content)));
    }
  });
  WriteClientIni(2, server.Port());
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted) << run.Outcome().Cause.Text();
  ASSERT_EQ(refused.size(), phases.size());
  ASSERT_GT(server.Requests.size(), phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(server.Requests[i + 1].At - refused[i], std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace pellucid::test
