#pragma once
// TMyTcpComm: the channel to the update server in the TCP modes. It owns one socket, frames
// requests, reassembles replies, and hands every complete reply to its target: the list and
// each file by a direct call from inside the receive loop ("sent"), the end of the connection
// by one queued call ("posted").
#include <QObject>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/BusyReply.h"
#include "protocol/Packet.h"
#include "toolkit/RateCap.h"

namespace pellucid {

inline constexpr std::int32_t WM_TCPLIST = 0x400 + 10;
inline constexpr std::int32_t WM_TCPFILE = 0x400 + 11;

// Where the channel's messages go. Sent messages call List/File directly; the end of the
// connection is posted as List(-1) through Context's event queue (dropped when Context is
// gone). After each sent message the channel asks Stopped() before it parses on.
struct TTcpCommTarget {
  QObject* Context = nullptr;
  std::function<void(std::int32_t lParam)> List;
  std::function<void(std::int32_t lParam)> File;
  std::function<bool()> Stopped;
};

// A file reply as it arrived: streamed to a temporary file in the download directory, so
// that a large (or endless) reply never sits in memory.
struct TReceivedFile {
  std::unique_ptr<QTemporaryFile> File;  // closed; removed when destroyed unless moved away
  std::int64_t Size = 0;
  bool WriteFailed = false;  // the temporary file could not be created or written
  bool DiskFull = false;     // written until the disk was full
  std::string WriteError;    // why, when WriteFailed
  bool TooLong = false;      // more arrived than the listed size; the rest was not written
};

// How long the channel waits on a silent server before it ends the connection, as the HTTP
// exchange bounds its waits: for the connection and for the first byte of a reply, and for
// each later piece of a reply under way.
struct TTcpTimeouts {
  int ReplyMs = 60000;
  int StallMs = 60000;
};

// A plain class: socket events reach it through lambdas bound to the socket.
class TMyTcpComm {
 public:
  TMyTcpComm();
  ~TMyTcpComm();
  TMyTcpComm(const TMyTcpComm&) = delete;
  TMyTcpComm& operator=(const TMyTcpComm&) = delete;

  void SetTarget(TTcpCommTarget target) { target_ = std::move(target); }
  // Reports the bytes of the file reply so far against the listed size, after every packet
  // but the last of a file.
  void SetProgressReport(std::function<void(std::int64_t done, std::int64_t total)> report) {
    progressReport_ = std::move(report);
  }
  // Empty address and port mean 127.0.0.1 and 3800, filled in by Connect.
  void SetServer(std::string addr, std::string port) {
    Addr = std::move(addr);
    Port = std::move(port);
  }
  const std::string& Address() const { return Addr; }
  const std::string& PortText() const { return Port; }
  // Bytes per second a file reply is read at; 0 for no cap. The socket then stops taking
  // data from the network, so the server is held back by the connection itself.
  void SetRateCap(std::int64_t bytesPerSecond) { rateCap_ = bytesPerSecond; }
  // Directory for the temporary file of a file reply (the download directory).
  void SetDownloadDir(std::filesystem::path dir) { DownloadDir = std::move(dir); }
  void SetTimeouts(TTcpTimeouts timeouts) { timeouts_ = timeouts; }
  // The listed size of the file asked for next: the total of its progress (1 when unknown)
  // and, when known, the most of its reply that is written.
  void SetFileSize(std::optional<std::int64_t> listed);
  // The listed size of a file asked for while the replies to earlier ones are awaited: it
  // takes effect when the reply before it is whole.
  void QueueFileSize(std::optional<std::int64_t> listed) { laterSizes_.push_back(listed); }
  void Connect();
  void Disconnect();
  void SendPacket(std::uint16_t command, const std::string& payload);
  // True from Connect until the end of the connection has been reported.
  bool IsOpen() const { return started_ && !Closed; }
  // The decoded list text; only while a List message is being handled.
  const std::string& ListText() const { return RecvData; }
  // The files the list reply names as offered besides the listed ones.
  const std::vector<std::string>& ListOffers() const { return offers_; }
  // The file reply in hand; only while a File message is being handled.
  TReceivedFile TakeReceivedFile();
  // The server's word that it turned this connection away, when it sent one.
  const std::optional<TBusyReply>& Busy() const { return busy_; }

 private:
  void OnSessionConnected(bool failed);
  void OnSessionClosed();
  void OnError();
  void OnDataAvailable();
  // False when parsing must stop (a failure closed the connection, or the target stopped).
  bool ParsePackets();
  bool HandlePacket(const TPacketHeader& header, std::string_view payload);
  void StoreFileBytes(std::string_view payload);
  void FinishFile();
  // The reply to a file asked for meanwhile is awaited next, with its own size and cap.
  void AwaitNextFile();
  void ReportProgress() const;
  // How much the next read may take; 0 when the cap holds reading back, the timer then
  // resumes it.
  qint64 ReadAllowance();
  // Closes the socket and makes sure the end is reported, once.
  void EndConnection();
  void PostEnd();
  bool TargetStopped() const;
  // Waits ms for the server, from now; the wait ends with the connection.
  void AwaitServer(int ms);
  void ServerSilent();

  std::unique_ptr<QTcpSocket> Socket;
  std::string Addr;
  std::string Port;
  TPacketReassembler RecvBuffer;
  // Payloads of replies other than files since the last completed reply; while List(0) is
  // handled, the decoded list text.
  std::string RecvData;
  std::int64_t TotalSize = 1;
  std::optional<std::int64_t> FileLimit;
  bool Closed = false;
  std::filesystem::path DownloadDir;

  TTcpCommTarget target_;
  std::function<void(std::int64_t, std::int64_t)> progressReport_;
  bool started_ = false;
  bool parsing_ = false;
  bool connecting_ = false;
  TReceivedFile file_;
  std::int64_t rateCap_ = 0;
  // Paces the reads from a file request until its reply is whole; none outside one.
  std::optional<TRatePacer> filePacer_;
  QTimer resumeReading_;
  TTcpTimeouts timeouts_;
  // Runs while a connection or a reply is awaited; stopped once the reply is whole.
  QTimer silence_;
  std::optional<TBusyReply> busy_;
  std::vector<std::string> offers_;
  std::deque<std::optional<std::int64_t>> laterSizes_;  // of the files asked for meanwhile
};

}  // namespace pellucid
