#pragma once
// pellucidsync-server: serves a published folder (Download/update.txt and the packages beside
// it) over the TCP update protocol. Event-driven on one thread; every client holds at most
// one packet of its request and a bounded amount of unsent reply.
#include <QFile>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/Packet.h"

namespace pellucid::server {

struct TCatalogEntry {
  std::string Name;  // GBK, "\" separators, as the list gives it
  std::string Ver;
  std::string Size;
};

// What one reading of update.txt offers.
struct TCatalog {
  std::vector<TCatalogEntry> Entries;
  std::string ListPayload;  // the list reply's payload: letter form, zlib-compressed
};

// Reads DIR/Download/update.txt; the list reply is DIR/Download/update.tcp as published when
// present. Throws std::runtime_error naming what is wrong.
std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root);
// The TCP list text for the entries: "name&version&size#" per entry.
std::string ListText(const std::vector<TCatalogEntry>& entries);

struct TServerOptions {
  std::filesystem::path Root;
  // A client that says nothing, or stops in the middle of a request, is dropped after this.
  int IdleTimeoutMs = 60000;
  // A served client waits quietly while its user unpacks and confirms the hand-over; its
  // connection must outlive that, yet not hold a slot for ever.
  int QuietTimeoutMs = 3600000;
  int MaxClients = 1000;
};

class TUpdateServer : public QObject {
  Q_OBJECT

 public:
  explicit TUpdateServer(TServerOptions options, QObject* parent = nullptr);
  ~TUpdateServer() override;
  bool Listen(const QHostAddress& address, quint16 port);
  QString ErrorString() const { return server_.errorString(); }
  quint16 ServerPort() const { return server_.serverPort(); }
  const TServerOptions& Options() const { return options_; }
  void SessionEnded() { --clients_; }

 private:
  void AcceptPending();

  TServerOptions options_;
  QTcpServer server_;
  int clients_ = 0;
};

// One client connection: requests are read one at a time; a file reply is read from disk
// chunk by chunk as the socket drains.
class TSession : public QObject {
  Q_OBJECT

 public:
  TSession(TUpdateServer& server, QTcpSocket* socket);
  ~TSession() override;

 private:
  void OnReadyRead();
  void OnBytesWritten();
  void HandleRequests();
  bool HandleRequest(const TPacketHeader& header, std::string_view payload);
  void ServeList();
  bool ServeFile(const std::string& name);
  void Pump();
  void Drop(const std::string& reason);
  void RestartIdleTimer();
  void Log(const std::string& line) const;

  TUpdateServer& server_;
  QTcpSocket* socket_;
  QString peer_;
  QTimer idle_;
  TPacketReassembler requests_;
  std::shared_ptr<const TCatalog> catalog_;
  QFile file_;
  std::int64_t remaining_ = -1;  // bytes of the file reply still to read; -1 when idle
  bool dropped_ = false;
};

}  // namespace pellucid::server
