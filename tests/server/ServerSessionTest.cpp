// How long the update server keeps a client and whom it lets in: a silent, dripping or stuck
// client is dropped soon, a served one waiting while its user confirms the hand-over is kept
// until its place is needed. Every drop and refusal is logged with its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/BusyReply.h"
#include "protocol/Packet.h"
#include "server/UpdateServer.h"
#include "tests/support/RecordingView.h"
#include "tests/toolkit/ScopedVariable.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr int kShortMs = 300;
constexpr int kLongMs = 20000;
// Far more than the socket buffers of both ends hold.
constexpr std::size_t kBigPackage = 32 << 20;

const std::string& ListRequest() {
  static const std::string request =
      EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
  return request;
}

class ServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path download = fs::path(root_.path().toStdString()) / "Download";
    fs::create_directories(download);
    std::ofstream(download / "a.txt.Zzip", std::ios::binary) << DeflateBytes("a\n");
    std::ofstream(download / "update.txt", std::ios::binary)
        << "[update]<FileCount>2</FileCount><FileName1>a.txt.Zzip</FileName1><Ver1></Ver1>"
           "<Size1>10</Size1><Url1>http://127.0.0.1/Download/a.txt.Zzip</Url1>"
           "<FileName2>big.bin.Zzip</FileName2><Ver2></Ver2><Size2>1</Size2><Url2>x</Url2>"
           "[/update]";
    options_.Root = root_.path().toStdString();
    options_.IdleTimeoutMs = kShortMs;
    options_.RequestTimeoutMs = kShortMs;
    // The server logs to stderr: into a file for the test's time, to be read back.
    std::fflush(stderr);
    savedStderr_ = ::dup(STDERR_FILENO);
    const int log = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }

  void TearDown() override {
    server_.reset();
    std::fflush(stderr);
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
  }

  fs::path LogPath() const { return fs::path(root_.path().toStdString()) / "server.log"; }

  // Log lines of the client on local port, or of any client for port 0, that say what.
  int Logged(quint16 port, const std::string& what) const {
    std::ifstream in(LogPath());
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string piece =
        (port == 0 ? std::string(" ") : " 127.0.0.1:" + std::to_string(port) + " ") + what + "\n";
    int count = 0;
    for (std::size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) {
      ++count;
    }
    return count;
  }

  void StartServer() {
    server_ = std::make_unique<server::TUpdateServer>(options_);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
  }

  QTcpSocket& Connect() {
    auto& socket = *sockets_.emplace_back(std::make_unique<QTcpSocket>());
    socket.connectToHost(QHostAddress::LocalHost, server_->ServerPort());
    // A refused newcomer may be closed before it is seen connected.
    EXPECT_TRUE(RunEventsUntil([&] {
      return socket.state() == QAbstractSocket::ConnectedState ||
             socket.state() == QAbstractSocket::UnconnectedState;
    }));
    return socket;
  }

  static void Send(QTcpSocket& socket, const std::string& bytes) {
    socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  static void GetList(QTcpSocket& socket) {
    Send(socket, ListRequest());
    ASSERT_TRUE(RunEventsUntil([&] { return socket.bytesAvailable() > 0; }));
    socket.readAll();
  }
  // True when the server has closed the connection within timeoutMs.
  static bool DroppedWithin(QTcpSocket& socket, int timeoutMs) {
    return RunEventsUntil(
        [&] {
          socket.readAll();
          return socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
  }

  fs::path BigPackage() const {
    return fs::path(root_.path().toStdString()) / "Download" / "big.bin.Zzip";
  }
  // Serves a package far larger than the socket buffers to a client that reads slowly, and asks
  // for it.
  QTcpSocket& AskForBigPackage() {
    std::ofstream(BigPackage(), std::ios::binary) << std::string(kBigPackage, 'b');
    StartServer();
    QTcpSocket& client = Connect();
    client.setReadBufferSize(64 * 1024);
    GetList(client);
    Send(client, EncodeRequest(CMD_GETFILE, TToolKit::EncodeStr("big.bin.Zzip")));
    return client;
  }
  // Reads until the server closes the connection; the bytes that came, or -1 if it stays open.
  static qint64 ReadUntilClosed(QTcpSocket& client) {
    qint64 received = 0;
    const bool closed = RunEventsUntil(
        [&] {
          received += client.readAll().size();
          return client.state() == QAbstractSocket::UnconnectedState;
        },
        kLongMs);
    return closed ? received : -1;
  }

  QTemporaryDir root_;
  server::TServerOptions options_;
  std::unique_ptr<server::TUpdateServer> server_;
  std::vector<std::unique_ptr<QTcpSocket>> sockets_;
  int savedStderr_ = -1;
};

TEST_F(ServerSession, DropsAClientThatNeverAsks) {
  StartServer();
  QTcpSocket& client = Connect();
  const quint16 port = client.localPort();
  EXPECT_TRUE(DroppedWithin(client, kShortMs * 10));
  EXPECT_EQ(Logged(port, "dropped: asked nothing"), 1);
}

TEST_F(ServerSession, DropsAClientStuckInTheMiddleOfARequest) {
  StartServer();
  QTcpSocket& client = Connect();
  const quint16 port = client.localPort();
  Send(client, ListRequest().substr(0, 7));
  EXPECT_TRUE(DroppedWithin(client, kShortMs * 10));
  EXPECT_EQ(Logged(port, "dropped: request not whole in time"), 1);
}

TEST_F(ServerSession, DropsARequestThatDripsPastItsDeadline) {
  // Each byte comes well inside the idle time: only the request's own deadline ends it.
  options_.IdleTimeoutMs = kLongMs;
  StartServer();
  QTcpSocket& client = Connect();
  const quint16 port = client.localPort();
  bool dropped = false;
  for (std::size_t i = 0; i < ListRequest().size() && !dropped; ++i) {
    Send(client, ListRequest().substr(i, 1));
    dropped = DroppedWithin(client, 100);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(Logged(port, "dropped: request not whole in time"), 1);
}

TEST_F(ServerSession, DropsAClientThatTakesNoData) {
  QTcpSocket& client = AskForBigPackage();
  const quint16 port = client.localPort();
  RunEventsUntil([] { return false; }, kShortMs * 5);
  // Reading again drains what the kernel buffered before the drop: the file stops short.
  const qint64 received = ReadUntilClosed(client);
  EXPECT_GE(received, 0);
  EXPECT_LT(received, static_cast<qint64>(kBigPackage));
  EXPECT_EQ(Logged(port, "dropped: the client takes no data"), 1);
}

TEST_F(ServerSession, SendsAFileAsItWasWhenItsTransferBegan) {
  options_.IdleTimeoutMs = kLongMs;
  QTcpSocket& client = AskForBigPackage();
  const quint16 port = client.localPort();
  ASSERT_TRUE(RunEventsUntil([&] { return client.bytesAvailable() > 0; }));
  fs::resize_file(BigPackage(), 0);
  const std::size_t packets = (kBigPackage + kMaxPayload - 1) / kMaxPayload;
  const auto whole = static_cast<qint64>(kBigPackage + packets * kPacketHeaderSize);
  qint64 received = 0;
  EXPECT_TRUE(RunEventsUntil(
      [&] {
        received += client.readAll().size();
        return received >= whole;
      },
      kLongMs));
  EXPECT_EQ(received, whole);
  EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
  std::ifstream in(LogPath());
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(log.find(std::to_string(port) + " sent big.bin.Zzip (33554432 bytes) in "),
            std::string::npos)
      << log;
}

// From its copy, or packet by packet from the file itself when no copy can be made: the same
// bytes on the wire.
TEST_F(ServerSession, SendsAFilesPacketsWithOrWithoutACopy) {
  options_.IdleTimeoutMs = kLongMs;
  std::string file(kBigPackage + 7, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 131 + i / 7);
  std::string packets;
  for (std::size_t at = 0; at < file.size(); at += kMaxPayload) {
    const std::size_t chunk = std::min(file.size() - at, kMaxPayload);
    packets += EncodePacket(CMD_GETFILE, std::string_view(file).substr(at, chunk),
                            at + chunk == file.size() ? kLastPacket : kMorePackets);
  }
  std::ofstream(BigPackage(), std::ios::binary) << file;
  const std::string noRoom = (fs::path(root_.path().toStdString()) / "no-such-folder").string();
  for (const bool copied : {true, false}) {
    SCOPED_TRACE(copied ? "from the copy" : "from the file");
    std::optional<TScopedVariable> noCopies;
    if (!copied) noCopies.emplace("TMPDIR", noRoom);
    StartServer();
    QTcpSocket& client = Connect();
    GetList(client);
    Send(client, EncodeRequest(CMD_GETFILE, TToolKit::EncodeStr("big.bin.Zzip")));
    std::string received;
    EXPECT_TRUE(RunEventsUntil(
        [&] {
          received += client.readAll().toStdString();
          return received.size() >= packets.size();
        },
        kLongMs));
    EXPECT_TRUE(received == packets) << received.size() << " bytes";
    EXPECT_EQ(
        Logged(client.localPort(), "file: big.bin.Zzip (33554439 bytes), sent without a copy (" +
                                       noRoom + ": No such file or directory)"),
        copied ? 0 : 1);
  }
}

TEST_F(ServerSession, KeepsAServedClientThatWaitsForItsUser) {
  StartServer();
  QTcpSocket& client = Connect();
  GetList(client);
  EXPECT_FALSE(DroppedWithin(client, kShortMs * 5));
}

TEST_F(ServerSession, ClosesTheLongestWaitingServedClientToMakeRoom) {
  options_.IdleTimeoutMs = kLongMs;
  options_.MaxClients = 2;
  StartServer();
  QTcpSocket& first = Connect();
  const quint16 firstPort = first.localPort();
  GetList(first);
  QTcpSocket& second = Connect();
  GetList(second);
  QTcpSocket& newcomer = Connect();
  GetList(newcomer);
  EXPECT_TRUE(DroppedWithin(first, kShortMs * 5));
  EXPECT_FALSE(DroppedWithin(second, kShortMs));
  EXPECT_EQ(Logged(firstPort, "dropped: quiet client closed to make room"), 1);
  EXPECT_EQ(Logged(0, "dropped: quiet client closed to make room"), 1);
}

TEST_F(ServerSession, RefusesANewcomerWhenNobodyWaits) {
  options_.IdleTimeoutMs = kLongMs;
  options_.MaxClients = 1;
  StartServer();
  QTcpSocket& asking = Connect();
  EXPECT_TRUE(DroppedWithin(Connect(), kShortMs * 5));
  EXPECT_FALSE(DroppedWithin(asking, kShortMs));
  EXPECT_EQ(Logged(0, "refused: server full"), 1);
}

TEST_F(ServerSession, RefusesConnectionsBeyondThePerAddressLimit) {
  options_.IdleTimeoutMs = kLongMs;
  options_.MaxPerAddress = 2;
  StartServer();
  QTcpSocket& first = Connect();
  Connect();
  EXPECT_TRUE(DroppedWithin(Connect(), kShortMs * 5));
  EXPECT_FALSE(DroppedWithin(first, kShortMs));
  EXPECT_EQ(Logged(0, "refused: too many connections from this address"), 1);
}

// A refused client asks for its list at once, as every client does; it still reads the whole
// reply that says when to come back, and the connection ends in order, not by a reset.
TEST_F(ServerSession, TellsARefusedClientWhenToComeBack) {
  options_.IdleTimeoutMs = kLongMs;
  options_.MaxPerAddress = 1;
  options_.RetryAfterSeconds = 9;
  StartServer();
  Connect();
  QTcpSocket& refused = *sockets_.emplace_back(std::make_unique<QTcpSocket>());
  QObject::connect(&refused, &QTcpSocket::connected, &refused,
                   [&] { Send(refused, ListRequest()); });
  std::string received;
  QObject::connect(&refused, &QTcpSocket::readyRead, &refused,
                   [&] { received += refused.readAll().toStdString(); });
  refused.connectToHost(QHostAddress::LocalHost, server_->ServerPort());
  ASSERT_TRUE(RunEventsUntil([&] { return refused.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(received,
            EncodeBusyReply(std::chrono::seconds(9), "too many connections from this address"));
  EXPECT_EQ(refused.error(), QAbstractSocket::RemoteHostClosedError);
  EXPECT_EQ(Logged(0, "refused: too many connections from this address"), 1);
}

}  // namespace
}  // namespace pellucid::test
