#pragma once
// Whole runs of the TCP modes: a program directory, a published folder served by
// pellucidsync-server (or a scripted server for replies no honest server sends).
#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/UpdateRun.h"
#include "tests/support/RecordingView.h"

namespace pellucid::test {

std::filesystem::path Native(const QTemporaryDir& dir);
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);
std::string ReadBytes(const std::filesystem::path& path);
// A port that was free a moment ago.
quint16 FreePort();

struct TPublished {
  std::string Name;     // GBK, "\" separators
  std::string Content;  // the file; its package is the zlib stream of it
};

// pellucidsync-server as a child process on 127.0.0.1.
class TServerProcess {
 public:
  ~TServerProcess();
  bool Start(const std::filesystem::path& root, quint16 port, int idleSeconds = 30,
             const QStringList& moreOptions = {});
  void Kill();
  QString Log();
  qint64 Pid() const { return process_.processId(); }

 private:
  QProcess process_;
  QString log_;
};

class TcpRunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Publishes the files into the served folder: Download/update.txt and the packages.
  void Publish(const std::vector<TPublished>& files);
  // A program directory for mode type whose Client.ini points at port.
  void WriteClientIni(int type, quint16 port);
  TUpdateRun& StartRun(int stageIntervalMs = 20, TBusyPolicy busy = {});
  bool RunEnded(int timeoutMs = 20000);
  std::filesystem::path App(const std::string& relative) const { return Native(app_) / relative; }
  // Boxes whose text contains the UTF-8 piece.
  int BoxesWith(const std::string& utf8Piece) const;

  // The longest wait on a silent server, for the connection or a reply.
  int serverWaitMs_ = 60000;
  QTemporaryDir app_;
  QTemporaryDir published_;
  TRecordingView view_;
  std::unique_ptr<TUpdateRun> run_;
};

// Answers the list request with the given bytes, then runs afterList on the connection.
class TScriptedServer {
 public:
  TScriptedServer();
  quint16 Port() const { return server_.serverPort(); }
  std::string ListReply;
  std::function<void(QTcpSocket&)> AfterList;
  // Answers each later request.
  std::function<void(QTcpSocket&)> OnFileRequest;
  std::string Received;  // every byte the client sent

 private:
  QTcpServer server_;
};

// Reads the client's requests packet by packet and hands each to OnRequest with the number of
// its connection (from 0) and its decoded text ("GetDownFileList" for the list).
class TPacketServer {
 public:
  using THandler =
      std::function<void(QTcpSocket& peer, int connection, const std::string& request)>;
  explicit TPacketServer(THandler onRequest);
  quint16 Port() const { return server_.serverPort(); }
  // Each request as it arrived, in order.
  struct TRequest {
    int Connection = 0;
    std::string Text;
    std::chrono::steady_clock::time_point At;
  };
  std::vector<TRequest> Requests;
  int Connections = 0;

 private:
  THandler onRequest_;
  QTcpServer server_;
};

// Sends bytes and puts them on the wire before returning.
void SendNow(QTcpSocket& peer, std::string_view bytes);

}  // namespace pellucid::test
