// A server that keeps the connection open and sends nothing (a power cut, a NAT that dropped
// the flow) is waited for as long as an HTTP reply is, then the run ends as when the
// connection ends: the list's box before the list, the file's after it.
#include <csignal>
#include <string>

#include "protocol/ListReply.h"
#include "protocol/Packet.h"
#include "tests/tcp/TcpRunFixture.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

constexpr int kWaitMs = 1000;
const std::string kPackage = DeflateBytes(std::string(5000, 'r'));

enum class TSilence { AfterListRequest, AfterListFileRequest, AfterFileRequest, AfterPartOfFile };

struct TSilentCase {
  const char* Name;
  TSilence Where;
  const char* Box;  // a piece of the box the run ends with
};

class SilentServer : public TcpRunTest, public ::testing::WithParamInterface<TSilentCase> {};

TEST_P(SilentServer, EndsTheWaitWithTheBoxOfItsStage) {
  const TSilence where = GetParam().Where;
  const std::string list = "readme.txt.Zzip&1.0&" + std::to_string(kPackage.size()) + "#";
  TPacketServer server([&](QTcpSocket& peer, int, const std::string& request) {
    if (request == "GetDownFileList") {
      if (where == TSilence::AfterListRequest) return;
      SendNow(peer, EncodePacket(CMD_GETFILELIST, where == TSilence::AfterListFileRequest
                                                      ? *EncodeListReply("", {"update.txt"})
                                                      : EncodeListReply(list)));
    } else if (where == TSilence::AfterPartOfFile) {
      SendNow(peer, EncodePacket(CMD_GETFILE, kPackage.substr(0, 1000), kMorePackets));
    }
  });
  serverWaitMs_ = kWaitMs;
  WriteClientIni(2, server.Port());
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded(10 * kWaitMs));
  EXPECT_EQ(BoxesWith(GetParam().Box), 1);
  EXPECT_FALSE(run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_FALSE(std::filesystem::exists(App("DownLoad/readme.txt.Zzip")));
}

constexpr const char* kListBox = "由于您的网络环境比较差或升级服务器已关闭";
constexpr const char* kFileBox = "连接错误!下载 < readme.txt.Zzip > 失败!";

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentServer,
    ::testing::Values(TSilentCase{"AfterTheListRequest", TSilence::AfterListRequest, kListBox},
                      TSilentCase{"AfterTheListFileRequest", TSilence::AfterListFileRequest,
                                  kListBox},
                      TSilentCase{"AfterTheFileRequest", TSilence::AfterFileRequest, kFileBox},
                      TSilentCase{"AfterPartOfTheFile", TSilence::AfterPartOfFile, kFileBox}),
    [](const ::testing::TestParamInfo<TSilentCase>& param) { return param.param.Name; });

// The project's server stopped (SIGSTOP) still holds its connections open: before the list,
// and once the list has arrived, before the file.
TEST_F(TcpRunTest, AStoppedServerIsWaitedForAsLongAsAnHttpReply) {
  const struct {
    const char* Name;
    bool AfterList;
    const char* Box;
  } cases[] = {{"before the list", false, kListBox},
               {"after the list", true, "连接错误!下载 < readme.txt.Zzip > 失败!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    run_.reset();
    view_ = {};
    Publish({{"readme.txt.Zzip", "release notes\n"}});
    const quint16 port = FreePort();
    TServerProcess server;
    ASSERT_TRUE(server.Start(Native(published_), port));
    const auto stop = [&server] { ::kill(static_cast<pid_t>(server.Pid()), SIGSTOP); };
    if (c.AfterList) {
      view_.OnStageChanged = [&](int, int to) {
        if (to == StageNumber(TStage::Download)) stop();
      };
    } else {
      stop();
    }
    serverWaitMs_ = kWaitMs;
    WriteClientIni(2, port);
    TUpdateRun& run = StartRun();
    const bool ended = RunEnded(10 * kWaitMs);
    ::kill(static_cast<pid_t>(server.Pid()), SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(BoxesWith(c.Box), 1);
    EXPECT_FALSE(run.Outcome().End == TRunEnd::UpgraderStarted);
  }
}

}  // namespace
}  // namespace pellucid::test
