// Several files in flight over TCP: asked for one after another on the connection of a server
// that names the capability (pellucidsync-server, which answers each in full and in order),
// one at a time from a server that does not, and a file the server does not have or that its
// hash refuses stopping no other.
#include <QTimer>
#include <string>
#include <vector>

#include "protocol/ListReply.h"
#include "protocol/Packet.h"
#include "sign/Sha256.h"
#include "tests/support/Noise.h"
#include "tests/tcp/TcpRunFixture.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

constexpr int kFiles = 8;

std::string Name(int i) { return "f" + std::to_string(i) + ".bin.Zzip"; }
std::string Content(int i) { return Noise(20000 + static_cast<std::size_t>(i) * 1000); }

TEST_F(TcpRunTest, FourInFlightWithTheProjectServerGiveUpOnlyTheMissingAndTheDamaged) {
  std::vector<TPublished> files;
  for (int i = 0; i < kFiles; ++i) files.push_back({Name(i), Content(i)});
  Publish(files);
  // The list names four in flight and the hash of every package; the server then loses one
  // package and holds another damaged.
  const std::filesystem::path served = Native(published_) / "Download";
  std::string list = ReadBytes(served / "update.txt");
  std::string hashes;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i + 1);
    hashes += "<PackageHash" + n + ">" + Sha256Hex(ReadBytes(served / Name(i))) + "</PackageHash" +
              n + ">";
  }
  list.insert(list.find("[/update]"), hashes + "<Connections>4</Connections>\r\n");
  WriteBytes(served / "update.txt", list);
  std::filesystem::remove(served / Name(2));
  std::string damaged = ReadBytes(served / Name(5));
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
  WriteBytes(served / Name(5), damaged);

  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(2, port);
  StartRun();
  ASSERT_TRUE(RunEnded());
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(Name(i));
    const std::string unpacked = ReadBytes(App("DownLoad/f" + std::to_string(i) + ".bin"));
    EXPECT_EQ(unpacked, i == 2 || i == 5 ? "" : Content(i));
  }
  // The missing one ended its connection; the files asked for after it went on a new one.
  EXPECT_GE(server.Log().count("list: "), 2) << server.Log().toStdString();
  EXPECT_EQ(BoxesWith("连接错误"), 0);
}

// A server that names the capability gets requests before its replies are out; one that does
// not gets the next request only after the reply before it, whatever Client.ini asks.
class TcpInFlight : public TcpRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpInFlight, FilesGoInFlightOnlyToAServerThatNamesIt) {
  const bool named = GetParam();
  {
    std::string text;
    for (int i = 0; i < kFiles; ++i) {
      const std::string package = DeflateBytes(Content(i));
      text += Name(i) + "&1.0&" + std::to_string(package.size()) + "&" + Sha256Hex(package) + "&#";
    }
    const std::vector<std::string> offers =
        named ? std::vector<std::string>{std::string(kFilesInFlightOffer)}
              : std::vector<std::string>{};
    const std::string listReply = EncodePacket(
        CMD_GETFILELIST, named ? *EncodeListReply(text, offers) : EncodeListReply(text));
    int awaited = 0;     // replies not sent yet
    int overlapped = 0;  // requests that came while a reply was awaited
    TPacketServer server([&](QTcpSocket& peer, int, const std::string& request) {
      if (request == "GetDownFileList") {
        SendNow(peer, listReply);
        return;
      }
      overlapped += awaited > 0;
      ++awaited;
      const int i = request[1] - '0';
      // Each reply waits a little, so that a request sent meanwhile is seen.
      QTimer::singleShot(30, &peer, [&peer, &awaited, i] {
        --awaited;
        SendNow(peer, EncodePacket(CMD_GETFILE, DeflateBytes(Content(i))));
      });
    });
    WriteBytes(App("Client.ini"), Gbk("[在线升级]\r\nDownLoadType=2\r\nURL=127.0.0.1 " +
                                      std::to_string(server.Port()) + "\r\nConnections=4\r\n"));
    StartRun();
    ASSERT_TRUE(RunEnded());
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(ReadBytes(App("DownLoad/f" + std::to_string(i) + ".bin")), Content(i)) << i;
    }
    if (named) {
      EXPECT_GT(overlapped, 0);
    } else {
      EXPECT_EQ(overlapped, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, TcpInFlight, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                           return test.param ? std::string("Named") : std::string("NotNamed");
                         });

}  // namespace
}  // namespace pellucid::test
