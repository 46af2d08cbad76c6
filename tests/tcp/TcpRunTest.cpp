// Whole runs of modes 2 and 3 against pellucidsync-server and against scripted servers.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Packet.h"
#include "tests/support/Noise.h"
#include "tests/support/RunProbe.h"
#include "tests/tcp/TcpRunFixture.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

std::string ListPacket(const std::string& text) {
  return EncodePacket(CMD_GETFILELIST, DeflateBytes(TToolKit::EncodeStr(text)));
}

bool NoTemporaryFiles(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".part") return false;
  }
  return true;
}

const std::vector<TPublished> kRelease = {
    {"readme.txt.Zzip", "release notes\n"},
    {"sub\\data.bin.Zzip", Noise(300000)},
    {"empty.cfg.Zzip", ""},
};

class TcpModes : public TcpRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(TcpModes, FreshInstallFetchesUnpacksAndHandsOver) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(GetParam(), port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(ReadBytes(App("DownLoad/readme.txt")), "release notes\n");
  EXPECT_EQ(ReadBytes(App("DownLoad/sub/data.bin")), kRelease[1].Content);
  EXPECT_FALSE(std::filesystem::exists(App("DownLoad/sub/data.bin.Zzip")));
  EXPECT_TRUE(NoTemporaryFiles(App("DownLoad")));
  EXPECT_EQ(view_.Rows.size(), 3u);
  EXPECT_EQ(Utf8(view_.Captions[TControl::lblHint1]), "升级列表获取完毕！");
  EXPECT_EQ(Utf8(view_.Captions[TControl::lbl2]), "文件下载完毕！");
  EXPECT_FALSE(view_.BarLefts.empty());
  // The list file the list reply names as offered, then the three packages.
  EXPECT_EQ(server.Log().count("file: update.txt ("), 1);
  EXPECT_EQ(server.Log().count("file: "), 4);
  // Each package is logged once it is fully sent: when, to whom, how much, how long.
  const QRegularExpression sent(
      QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ )"
                     R"(sent sub\\data\.bin\.Zzip \(%1 bytes\) in \d+\.\d{3} s$)")
          .arg(std::filesystem::file_size(Native(published_) / "Download/sub/data.bin.Zzip")),
      QRegularExpression::MultilineOption);
  EXPECT_TRUE(RunEventsUntil([&] { return sent.match(server.Log()).hasMatch(); }))
      << server.Log().toStdString();
}

TEST_P(TcpModes, NothingToFetchWhenEveryPackageWaits) {
  Publish(kRelease);
  for (const TPublished& f : kRelease) {
    std::string relative = f.Name;
    for (char& c : relative) c = c == '\\' ? '/' : c;
    WriteBytes(App("DownLoad/" + relative), DeflateBytes(f.Content));
  }
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(GetParam(), port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(server.Log().count("file: "), 1);  // update.txt
  EXPECT_EQ(ReadBytes(App("DownLoad/sub/data.bin")), kRelease[1].Content);
}

TEST_P(TcpModes, CommandLineRunHandsOver) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(GetParam(), port);
  QProcess cli;
  cli.start(PELLUCIDSYNC_CLI, {"--app-dir", QString::fromStdString(Native(app_).string()), "--yes",
                               "Sorvantdesk.exe"});
  ASSERT_TRUE(cli.waitForFinished(60000));
  EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardOutput().toStdString();
  EXPECT_EQ(ReadBytes(App("DownLoad/sub/data.bin")), kRelease[1].Content);
}

// A server that collects reports names its command in the list reply: the run's report goes
// there, beside the transfers.
TEST_P(TcpModes, ARunReportsToAServerThatCollects) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port, 30,
                           {"--metrics", "127.0.0.1:" + QString::number(FreePort()), "--reports",
                            QString::fromStdString((App("DownLoad") / "../reports.db").string())}));
  WriteClientIni(GetParam(), port);
  StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run_->Outcome().End == TRunEnd::UpgraderStarted);
  run_.reset();
  // Logged just after the acknowledgement went.
  EXPECT_TRUE(RunEventsUntil([&] { return server.Log().contains("report: 201 stored"); }, 5000))
      << server.Log().toStdString();
  EXPECT_EQ(server.Log().count("dropped:"), 0) << server.Log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, TcpModes, ::testing::Values(2, 3));

TEST_F(TcpRunTest, LastEntryWaitingEndsTheDownloadsAfterTheFetchedOnes) {
  Publish(kRelease);
  // The last package is already complete: the handler of the file before it has to end the
  // downloads, and that package still counts as expected.
  WriteBytes(App("DownLoad/empty.cfg.Zzip"), DeflateBytes(kRelease[2].Content));
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(2, port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(server.Log().count("file: "), 3);  // update.txt and two packages
  EXPECT_EQ(TRunProbe(run).FFileIndex(), 3);
  EXPECT_EQ(run.PendingCount(), 0);
  EXPECT_EQ(BoxesWith("升级文件尚未全部准备好"), 0);
  EXPECT_FALSE(std::filesystem::exists(App("DownLoad/empty.cfg.Zzip")));
  EXPECT_EQ(ReadBytes(App("DownLoad/sub/data.bin")), kRelease[1].Content);
}

TEST_F(TcpRunTest, ServerKilledDuringAFileNamesTheFile) {
  Publish({{"big.bin.Zzip", Noise(48 << 20)}});
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(2, port);
  StartRun();
  ASSERT_TRUE(RunEventsUntil([&] { return !view_.BarLefts.empty(); }, 20000));
  server.Kill();
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(BoxesWith("连接错误!下载 < big.bin.Zzip > 失败!可能当前网络环境比较差"), 1);
  EXPECT_EQ(Utf8(view_.Captions[TControl::lblHint1]), "连接断开");
  EXPECT_FALSE(run_->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_FALSE(std::filesystem::exists(App("DownLoad/big.bin.Zzip")));
  QElapsedTimer settle;
  settle.start();
  RunEventsUntil([&] { return settle.elapsed() > 100; });
  EXPECT_TRUE(NoTemporaryFiles(App("DownLoad")));
}

TEST_F(TcpRunTest, ServerKilledDuringUnpackingClosesWithoutAMessage) {
  Publish(kRelease);
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(2, port);
  // Long enough between ticks that the end of the connection arrives in the unpack stage.
  TUpdateRun& run = StartRun(400);
  ASSERT_TRUE(RunEventsUntil([&] { return run.Stage() == TStage::Unpack; }, 20000));
  server.Kill();
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(Utf8(view_.Captions[TControl::lblHint1]), "连接断开");
  EXPECT_FALSE(run.Outcome().End == TRunEnd::UpgraderStarted);
  // Only the close confirmation was asked.
  ASSERT_EQ(view_.Boxes.size(), 1u);
  EXPECT_EQ(BoxesWith("升级尚未全部完成"), 1);
}

TEST_F(TcpRunTest, ConnectionEndingBeforeTheListExplainsAndCloses) {
  TScriptedServer scripted;
  scripted.AfterList = [](QTcpSocket& peer) { peer.abort(); };
  WriteClientIni(2, scripted.Port());
  StartRun();
  ASSERT_TRUE(RunEnded());
  ASSERT_EQ(BoxesWith("由于您的网络环境比较差或升级服务器已关闭"), 1);
  EXPECT_EQ(Utf8(view_.Boxes[0].Caption), "获得升级文件列表");
  EXPECT_EQ(view_.Boxes[0].Icon, TBoxIcon::Error);
}

// A list longer than the reply carries is read from update.txt, as over HTTP.
TEST_F(TcpRunTest, ListLongerThanTheReplyIsFetchedAsTheListFile) {
  Publish({{"readme.txt", "hello\n"}});
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  // Published after the start: the list is read anew for every request.
  std::string entries;
  const int count = 100;
  for (int n = 1; n <= count; ++n) {
    const std::string i = std::to_string(n);
    entries += "<FileName" + i + ">" + std::string(60, 'a') + i + ".txt.Zzip</FileName" + i + ">";
  }
  WriteBytes(Native(published_) / "Download" / "update.txt",
             "[update]\r\n<FileCount>" + std::to_string(count) + "</FileCount>\r\n" + entries +
                 "[/update]\r\n");
  WriteClientIni(2, port);
  StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(server.Log().contains("list: 100 entries (too long for the list reply"));
  EXPECT_TRUE(server.Log().contains("file: update.txt ("));
  EXPECT_EQ(view_.Rows.size(), 100u);
  EXPECT_EQ(BoxesWith("由于您的网络环境比较差或升级服务器已关闭"), 0);
}

// A list that fits the reply alone but not beside the name of update.txt: the reply holds no
// entry and names the file, which the client fetches, as for a list too long for the reply.
TEST_F(TcpRunTest, ListFillingTheReplyIsFetchedAsTheListFile) {
  Publish({{"readme.txt", "hello\n"}});
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  // The server's list text is "name&&#" per entry: 4,090 bytes in all, 4 more than fit beside
  // the name.
  constexpr std::size_t kListText = 4090;
  std::vector<std::string> names;
  std::size_t text = 0;
  while (text + 2 * 105 <= kListText) {
    names.push_back(std::string(90, 'a') + std::to_string(100 + names.size()) + ".txt.Zzip");
    text += names.back().size() + 3;
  }
  names.push_back(std::string(kListText - text - 3 - 9, 'b') + ".txt.Zzip");
  std::string entries;
  for (std::size_t n = 1; n <= names.size(); ++n) {
    const std::string i = std::to_string(n);
    entries += "<FileName" + i + ">" + names[n - 1] + "</FileName" + i + ">";
  }
  WriteBytes(Native(published_) / "Download" / "update.txt",
             "[update]\r\n<FileCount>" + std::to_string(names.size()) + "</FileCount>\r\n" +
                 entries + "[/update]\r\n");
  WriteClientIni(2, port);
  StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_TRUE(server.Log().contains("(too long for the list reply")) << server.Log().toStdString();
  EXPECT_TRUE(server.Log().contains("file: update.txt ("));
  EXPECT_EQ(view_.Rows.size(), names.size());
}

// Over HTTP the client refuses this count and reports that there is nothing to update; the
// server reads the list with the same reader and serves no entries, which ends the same way.
TEST_F(TcpRunTest, CountWithABlankEndsAsOverHttp) {
  Publish({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  const std::filesystem::path list = Native(published_) / "Download" / "update.txt";
  std::string text = ReadBytes(list);
  text.replace(text.find("<FileCount>2<"), 13, "<FileCount>2 <");
  WriteBytes(list, text);
  WriteClientIni(2, port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  ASSERT_EQ(view_.Boxes.size(), 1u);
  EXPECT_EQ(Utf8(view_.Boxes[0].Text), "没有待升级文件,退出升级!");
  EXPECT_TRUE(view_.Rows.empty());
  EXPECT_EQ(run.Stage(), TStage::Closed);
  EXPECT_TRUE(server.Log().contains("not a list the client reads"));
}

// The package bytes the server sends for one file request, or nothing when it ends the
// connection without a whole file.
std::optional<std::string> FetchFromServer(quint16 port, const std::string& name) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(5000)) return std::nullopt;
  const std::string request = EncodeRequest(CMD_GETFILE, TToolKit::EncodeStr(name));
  socket.write(request.data(), static_cast<qint64>(request.size()));
  TPacketReassembler packets;
  std::string file;
  while (socket.waitForReadyRead(5000)) {
    const QByteArray bytes = socket.readAll();
    packets.Append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    TPacketHeader header;
    std::string_view payload;
    while (packets.Next(header, payload) == TPacketReassembler::Status::Done) {
      file.append(payload);
      if (header.IsLast()) return file;
    }
  }
  return std::nullopt;
}

TEST_F(TcpRunTest, ServerServesOnlyListedFilesInsideItsFolder) {
  // The last package is written beside the served folder, not inside it.
  Publish({{"a.txt.Zzip", "inside"},
           {"link.txt.Zzip", "replaced by a link"},
           {"linkdir\\b.txt.Zzip", "replaced by a linked directory"},
           {"..\\outside.txt.Zzip", "outside"}});
  const std::filesystem::path served = Native(published_) / "Download";
  const std::filesystem::path outside = Native(published_) / "elsewhere";
  WriteBytes(outside / "b.txt.Zzip", "secret");
  WriteBytes(served / "unlisted.txt.Zzip", DeflateBytes("not offered"));
  std::filesystem::remove(served / "link.txt.Zzip");
  std::filesystem::create_symlink(outside / "b.txt.Zzip", served / "link.txt.Zzip");
  std::filesystem::remove_all(served / "linkdir");
  std::filesystem::create_directory_symlink(outside, served / "linkdir");

  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  const struct {
    const char* name;
    std::optional<std::string> served;
  } cases[] = {
      {"a.txt.Zzip", DeflateBytes("inside")}, {"unlisted.txt.Zzip", std::nullopt},
      {"link.txt.Zzip", std::nullopt},        {"linkdir\\b.txt.Zzip", std::nullopt},
      {"..\\outside.txt.Zzip", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FetchFromServer(port, c.name), c.served);
  }
}

TEST_F(TcpRunTest, RefusedConnectionExplainsAndCloses) {
  WriteClientIni(3, FreePort());
  StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(BoxesWith("由于您的网络环境比较差或升级服务器已关闭"), 1);
}

TEST_F(TcpRunTest, ListWithoutHashEndsWithoutAsking) {
  TScriptedServer scripted;
  scripted.ListReply = ListPacket("readme.txt.Zzip&1.0&14");
  WriteClientIni(2, scripted.Port());
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  ASSERT_EQ(view_.Boxes.size(), 1u);
  EXPECT_EQ(Utf8(view_.Boxes[0].Text), "没有待升级文件,退出升级!");
  EXPECT_EQ(run.Stage(), TStage::Closed);
}

TEST_F(TcpRunTest, EndBeforeTheFirstFileShowsAnEmptyName) {
  TScriptedServer scripted;
  scripted.ListReply = ListPacket("readme.txt.Zzip&1.0&14#");
  scripted.AfterList = [](QTcpSocket& peer) { peer.disconnectFromHost(); };
  WriteClientIni(2, scripted.Port());
  // The list arrives and the connection ends before the first tick of the download stage.
  StartRun(500);
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(BoxesWith("连接错误!下载 <  > 失败!"), 1);
}

// A hostile server answers a file listed at 10 bytes with far more: nothing beyond the listed
// size is written, and the package fails as over HTTP.
TEST_F(TcpRunTest, ReplyLongerThanTheListedSizeIsCutOffAndFails) {
  TScriptedServer scripted;
  scripted.ListReply = ListPacket("a.txt.Zzip&&10#");
  scripted.OnFileRequest = [](QTcpSocket& peer) {
    const std::string block(60000, 'x');
    for (int i = 0; i < 64; ++i) {
      const std::string packet = EncodePacket(CMD_GETFILE, block, i == 63 ? '1' : '0');
      peer.write(packet.data(), static_cast<qint64>(packet.size()));
    }
  };
  WriteClientIni(2, scripted.Port());
  view_.Answers = {TBoxAnswer::No};  // to the forced upgrade; then Yes to quitting
  StartRun();
  ASSERT_TRUE(RunEnded());
  EXPECT_FALSE(std::filesystem::exists(App("DownLoad/a.txt.Zzip")));
  bool logged = false;
  for (const std::string& hint : view_.Hints) {
    logged = logged || Utf8(hint) ==
                           "下载文件a.txt.Zzip失败！ (the reply is longer than the listed size of "
                           "10 bytes)";
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(BoxesWith("升级文件尚未全部准备好"), 1);
  // Nothing the reply brought stays in the download directory.
  for (const auto& entry : std::filesystem::directory_iterator(App("DownLoad"))) {
    EXPECT_LE(entry.is_regular_file() ? entry.file_size() : 0, 1024u) << entry.path();
  }
}

TEST_F(TcpRunTest, NamelessEntryIsPassedOver) {
  TScriptedServer scripted;
  scripted.ListReply = ListPacket("&1.0&5#");
  WriteClientIni(2, scripted.Port());
  TUpdateRun& run = StartRun();
  // Nothing is asked for; the run goes on to unpacking, which finds nothing to hand over.
  ASSERT_TRUE(RunEnded());
  EXPECT_EQ(scripted.Received,
            EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList")));
  EXPECT_EQ(BoxesWith("检测到没有待升级的文件"), 1);
  EXPECT_EQ(run.PendingCount(), 0);
}

TEST_F(TcpRunTest, UnwritableFileIsReportedAndTheNextOneFetched) {
  Publish(kRelease);
  // A directory stands where the first package would go.
  std::filesystem::create_directories(App("DownLoad/sub/data.bin.Zzip/x"));
  const quint16 port = FreePort();
  TServerProcess server;
  ASSERT_TRUE(server.Start(Native(published_), port));
  WriteClientIni(2, port);
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEnded());
  ASSERT_EQ(BoxesWith("写入文件错误:"), 1);
  for (const TMessageBox& box : view_.Boxes) {
    if (Utf8(box.Text).find("写入文件错误:") == std::string::npos) continue;
    EXPECT_EQ(box.Caption, "DownLoad");
    EXPECT_EQ(box.Icon, TBoxIcon::Error);
    EXPECT_EQ(Utf8(box.Text), "写入文件错误:" + App("DownLoad/sub").string());
  }
  // The missing package leads to the question before the hand-over.
  EXPECT_EQ(BoxesWith("升级文件尚未全部准备好"), 1);
  EXPECT_EQ(ReadBytes(App("DownLoad/readme.txt")), "release notes\n");
  EXPECT_TRUE(run.Outcome().End == TRunEnd::UpgraderStarted);
}

TEST_F(TcpRunTest, SecondListAndUnaskedFilesAreIgnored) {
  TScriptedServer scripted;
  scripted.ListReply = ListPacket("a.txt.Zzip&1&3#") + ListPacket("b.txt.Zzip&1&3#") +
                       EncodePacket(CMD_GETFILE, "zzz");
  scripted.AfterList = [](QTcpSocket&) {};
  WriteClientIni(2, scripted.Port());
  TUpdateRun& run = StartRun();
  ASSERT_TRUE(RunEventsUntil(
      [&] { return run.Stage() == TStage::Download && TRunProbe(run).FFileIndex() == 1; }));
  EXPECT_EQ(run.Entries().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(App("DownLoad/a.txt.Zzip")));
  run_->btn2Click();
  EXPECT_TRUE(view_.Closed);
}

}  // namespace
}  // namespace pellucid::test
