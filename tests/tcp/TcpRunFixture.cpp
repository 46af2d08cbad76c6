#include "tests/tcp/TcpRunFixture.h"
#include "wiring/TransportChoice.h"

#include <QDeadlineTimer>

#include "protocol/Packet.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {

std::filesystem::path Native(const QTemporaryDir& dir) { return dir.path().toStdString(); }

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so a test for an empty file needs a
// separate check that it exists.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Port 0 lets the system choose. The probe stops listening on return, which leaves the port to a
// server, or to a test that wants its connection refused.
quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

TServerProcess::~TServerProcess() { Kill(); }

// True once the log says that the server listens. One that refuses its folder never says so, and
// the result is false after 10 s.
bool TServerProcess::Start(const std::filesystem::path& root, quint16 port, int idleSeconds,
                           const QStringList& moreOptions) {
  process_.start(PELLUCIDSYNC_SERVER, QStringList{"--root", QString::fromStdString(root.string()),
                                                  "--listen", "127.0.0.1:" + QString::number(port),
                                                  "--idle-timeout", QString::number(idleSeconds)} +
                                          moreOptions);
  return RunEventsUntil([&] { return Log().contains("listening on"); }, 10000);
}

// The process gets no chance to finish a transfer or say goodbye, which the tests of a broken
// connection rely on. A second call, such as the destructor's, does nothing.
void TServerProcess::Kill() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.kill();
  process_.waitForFinished(5000);
}

QString TServerProcess::Log() {
  // Reading takes the bytes out of QProcess, so they are collected here; callers count messages
  // over the whole log.
  log_ += QString::fromLocal8Bit(process_.readAllStandardError());
  return log_;
}

void TcpRunTest::SetUp() {
  ASSERT_TRUE(app_.isValid());
  ASSERT_TRUE(published_.isValid());
  // The upgrader only has to start.
  WriteBytes(App("Upgrade.exe"), "#!/bin/sh\nexit 0\n");
  // Without the execute bit the script could not be started as the upgrader.
  std::filesystem::permissions(App("Upgrade.exe"), std::filesystem::perms::owner_all);
}

// The list keeps the name with its backslashes while the file and the Url use slashes:
// `sub\data.bin.Zzip` is stored as Download/sub/data.bin.Zzip. Size is that of the compressed
// package, not of Content.
void TcpRunTest::Publish(const std::vector<TPublished>& files) {
  std::string list = "[update]\r\n<FileCount>" + std::to_string(files.size()) + "</FileCount>\r\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string package = DeflateBytes(files[i].Content);
    std::string relative = files[i].Name;
    for (char& c : relative) c = c == '\\' ? '/' : c;
    WriteBytes(Native(published_) / "Download" / relative, package);
    list += "<FileName" + n + ">" + files[i].Name + "</FileName" + n + "><Ver" + n + ">1.0</Ver" +
            n + "><Size" + n + ">" + std::to_string(package.size()) + "</Size" + n + "><Url" + n +
            ">http://127.0.0.1/Download/" + relative + "</Url" + n + ">\r\n";
  }
  WriteBytes(Native(published_) / "Download" / "update.txt", list + "[/update]\r\n");
}

void TcpRunTest::WriteClientIni(int type, quint16 port) {
  WriteBytes(App("Client.ini"), Gbk("[在线升级]\r\nDownLoadType=" + std::to_string(type) +
                                    "\r\nURL=127.0.0.1 " + std::to_string(port) + "\r\n"));
}

TUpdateRun& TcpRunTest::StartRun(int stageIntervalMs, TBusyPolicy busy) {
  TRunOptions options;
  options.AppDir = Native(app_);
  options.StageIntervalMs = stageIntervalMs;
  options.Busy = busy;
  options.HeaderTimeoutMs = serverWaitMs_;
  options.BodyStallTimeoutMs = serverWaitMs_;
  run_ = std::make_unique<TUpdateRun>(view_, options, MakeTransport);
  view_.Attach(run_.get());
  EXPECT_TRUE(run_->FormCreate({"Sorvantdesk.exe"}));
  run_->FormShow();
  return *run_;
}

bool TcpRunTest::RunEnded(int timeoutMs) {
  return RunEventsUntil([&] { return view_.Closed; }, timeoutMs);
}

// Counts boxes, not occurrences: a box holding the piece twice adds 1.
int TcpRunTest::BoxesWith(const std::string& utf8Piece) const {
  int n = 0;
  for (const TMessageBox& box : view_.Boxes)
    n += Utf8(box.Text).find(utf8Piece) != std::string::npos;
  return n;
}

// The handlers are looked up when data arrives, so a test may set them after construction.
TScriptedServer::TScriptedServer() {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    QTcpSocket* peer = server_.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, peer, [this, peer] {
      const QByteArray bytes = peer->readAll();
      // Taken before the append, as Received is still empty only for the first bytes. They count
      // as the list request whatever they hold, and later arrivals go to OnFileRequest, even on
      // another connection.
      const bool first = Received.empty();
      Received.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
      if (!first) {
        if (OnFileRequest) OnFileRequest(*peer);
        return;
      }
      peer->write(ListReply.data(), static_cast<qint64>(ListReply.size()));
      // AfterList may abort the connection, which discards what Qt still buffers, so the reply is
      // handed to the system first.
      peer->flush();
      if (AfterList) AfterList(*peer);
    });
  });
}

TPacketServer::TPacketServer(THandler onRequest) : onRequest_(std::move(onRequest)) {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    QTcpSocket* peer = server_.nextPendingConnection();
    const int connection = Connections++;
    auto packets = std::make_shared<TPacketReassembler>();
    QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
    QObject::connect(peer, &QTcpSocket::readyRead, peer, [this, peer, connection, packets] {
      const QByteArray bytes = peer->readAll();
      packets->Append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      TPacketHeader header;
      std::string_view payload;
      while (packets->Next(header, payload) == TPacketReassembler::Status::Done) {
        const std::string text = TToolKit::DecodeStr(payload);
        Requests.push_back({connection, text, std::chrono::steady_clock::now()});
        onRequest_(*peer, connection, text);
        if (peer->state() != QAbstractSocket::ConnectedState) return;
      }
    });
  });
}

void SendNow(QTcpSocket& peer, std::string_view bytes) {
  peer.write(bytes.data(), static_cast<qint64>(bytes.size()));
  peer.flush();
}

}  // namespace pellucid::test
