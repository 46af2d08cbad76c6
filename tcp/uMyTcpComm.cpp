#include "tcp/uMyTcpComm.h"

#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "protocol/ListReply.h"
#include "toolkit/Decimal.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr const char* kDefaultAddr = "127.0.0.1";
constexpr const char* kDefaultPort = "3800";
// Replies other than files are a single list packet; more than this is not a reply.
constexpr std::size_t kMaxReplyData = 1 << 20;
// The socket stops reading from the network when this much waits unread, so a server cannot
// fill memory while a handler keeps a modal box open.
constexpr qint64 kSocketReadBuffer = 256 * 1024;
constexpr qint64 kReadChunk = 64 * 1024;

}  // namespace

TMyTcpComm::TMyTcpComm() : Socket(std::make_unique<QTcpSocket>()) {
  Socket->setReadBufferSize(kSocketReadBuffer);
  QTcpSocket* s = Socket.get();
  QObject::connect(s, &QTcpSocket::connected, s, [this] {
    connecting_ = false;
    OnSessionConnected(false);
  });
  QObject::connect(s, &QTcpSocket::disconnected, s, [this] { OnSessionClosed(); });
  QObject::connect(s, &QTcpSocket::errorOccurred, s, [this](QAbstractSocket::SocketError) {
    // A failed name lookup counts as a failed connection, so the window hears of it.
    if (connecting_) {
      connecting_ = false;
      OnSessionConnected(true);
    } else {
      OnError();
    }
  });
  QObject::connect(s, &QTcpSocket::readyRead, s, [this] { OnDataAvailable(); });
  resumeReading_.setSingleShot(true);
  QObject::connect(&resumeReading_, &QTimer::timeout, s, [this] { OnDataAvailable(); });
  silence_.setSingleShot(true);
  QObject::connect(&silence_, &QTimer::timeout, s, [this] { ServerSilent(); });
}

TMyTcpComm::~TMyTcpComm() {
  try {
    QObject::disconnect(Socket.get(), nullptr, nullptr, nullptr);
    Socket->abort();
  } catch (...) {
    // Destruction runs while the window closes; there is nobody left to tell.
  }
}

void TMyTcpComm::Connect() {
  if (Addr.empty()) Addr = kDefaultAddr;
  if (Port.empty()) Port = kDefaultPort;
  Socket->abort();
  started_ = true;
  const std::optional<std::uint16_t> port = WholeNumber<std::uint16_t>(Port);
  if (!port || *port == 0) {
    Closed = true;
    PostEnd();
    return;
  }
  connecting_ = true;
  AwaitServer(timeouts_.ReplyMs);
  Socket->connectToHost(QString::fromLatin1(Addr.data(), static_cast<qsizetype>(Addr.size())),
                        *port);
}

void TMyTcpComm::Disconnect() { EndConnection(); }

void TMyTcpComm::SendPacket(std::uint16_t command, const std::string& payload) {
  std::string packet;
  try {
    packet = EncodeRequest(command, payload);
  } catch (const std::length_error&) {
    // A request the server could not read would leave the run waiting for its reply.
    EndConnection();
    return;
  }
  if (packet.empty()) return;
  if (Socket->state() != QAbstractSocket::ConnectedState) {
    OnError();
    return;
  }
  // The cap holds from the first byte of the reply.
  if (command == CMD_GETFILE) filePacer_.emplace(rateCap_, TRatePacer::TClock::now());
  AwaitServer(timeouts_.ReplyMs);
  Socket->write(packet.data(), static_cast<qint64>(packet.size()));
}

void TMyTcpComm::SetFileSize(std::optional<std::int64_t> listed) {
  TotalSize = listed.value_or(1);
  FileLimit = listed;
}

TReceivedFile TMyTcpComm::TakeReceivedFile() { return std::exchange(file_, TReceivedFile{}); }

void TMyTcpComm::OnSessionConnected(bool failed) {
  if (failed) {
    silence_.stop();
    PostEnd();
    Closed = true;
    Socket->abort();
    return;
  }
  SendPacket(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
}

void TMyTcpComm::OnSessionClosed() {
  silence_.stop();
  if (Closed) return;
  Closed = true;
  PostEnd();
}

void TMyTcpComm::OnError() {
  // What arrived before the error is still handled: a server may send its last packet and
  // close at once. What has arrived is not held back by the cap any more.
  filePacer_.reset();
  if (!parsing_ && !Closed) OnDataAvailable();
  EndConnection();
}

void TMyTcpComm::OnDataAvailable() {
  // Qt does not signal again while a handler runs; the loop below picks up what came meanwhile.
  if (parsing_) return;
  parsing_ = true;
  while (!Closed && Socket->bytesAvailable() > 0) {
    const qint64 allowed = ReadAllowance();
    if (allowed == 0) break;
    const QByteArray chunk = Socket->read(allowed);
    if (chunk.isEmpty()) break;
    if (filePacer_) filePacer_->Took(chunk.size());
    // The reply is under way: from now on each piece of it is waited for.
    if (silence_.isActive()) AwaitServer(timeouts_.StallMs);
    RecvBuffer.Append(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())));
    if (!ParsePackets()) break;
  }
  parsing_ = false;
}

bool TMyTcpComm::ParsePackets() {
  for (;;) {
    TPacketHeader header;
    std::string_view payload;
    switch (RecvBuffer.Next(header, payload)) {
      case TPacketReassembler::Status::NeedMore:
        return true;
      case TPacketReassembler::Status::Bad:
        // Without the tag there is no telling where the next packet starts.
        EndConnection();
        return false;
      case TPacketReassembler::Status::Done:
        if (!HandlePacket(header, payload)) return false;
        break;
    }
  }
}

bool TMyTcpComm::HandlePacket(const TPacketHeader& header, std::string_view payload) {
  try {
    if (header.Command == CMD_GETFILE) {
      StoreFileBytes(payload);
    } else {
      if (RecvData.size() + payload.size() > kMaxReplyData) throw std::length_error("reply");
      RecvData.append(payload);
    }
    if (!header.IsLast()) {
      if (header.Command == CMD_GETFILE) ReportProgress();
      return true;
    }
    bool sent = false;
    // A whole reply leaves nothing awaited until the next request.
    if (header.Command == CMD_GETFILELIST || header.Command == CMD_GETFILE ||
        header.Command == CMD_SERVERBUSY) {
      silence_.stop();
    }
    if (header.Command == CMD_GETFILELIST) {
      TListReplyText reply = ReadListReply(payload);
      RecvData = std::move(reply.Text);
      offers_ = std::move(reply.Offers);
      file_ = {};
      if (target_.List) target_.List(0);
      sent = true;
    } else if (header.Command == CMD_GETFILE) {
      filePacer_.reset();
      FinishFile();
      if (target_.File) target_.File(0);
      AwaitNextFile();
      sent = true;
    } else if (header.Command == CMD_SERVERBUSY) {
      // The server closes the connection next; its end is reported as usual.
      busy_ = ParseBusyReply(payload);
    }
    RecvData.clear();
    file_ = {};
    if (sent && (Closed || TargetStopped())) return false;
    return true;
  } catch (...) {
    RecvData.clear();
    file_ = {};
    EndConnection();
    return false;
  }
}

void TMyTcpComm::StoreFileBytes(std::string_view payload) {
  // A hostile server cannot fill the disk: past the listed size nothing more is written.
  if (FileLimit && file_.Size + static_cast<std::int64_t>(payload.size()) > *FileLimit) {
    payload = payload.substr(
        0, static_cast<std::size_t>(std::max<std::int64_t>(0, *FileLimit - file_.Size)));
    file_.TooLong = true;
  }
  file_.Size += static_cast<std::int64_t>(payload.size());
  if (file_.WriteFailed) return;
  if (!file_.File) {
    auto temp = std::make_unique<QTemporaryFile>(
        QString::fromStdU16String((DownloadDir / ".pellucidsync-XXXXXX.part").u16string()));
    if (!temp->open()) {
      file_.WriteFailed = true;
      file_.WriteError = temp->errorString().toStdString();
      return;
    }
    file_.File = std::move(temp);
  }
  // Written past Qt's buffer, so that a full disk is told by its own error.
  const int fd = file_.File->handle();
  while (!payload.empty()) {
    const ssize_t n = ::write(fd, payload.data(), payload.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file_.WriteFailed = true;
      file_.DiskFull = n < 0 && (errno == ENOSPC || errno == EDQUOT);
      file_.WriteError = n < 0 ? std::strerror(errno) : "nothing written";
      return;
    }
    payload.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TMyTcpComm::FinishFile() {
  if (!file_.File && !file_.WriteFailed) StoreFileBytes({});
  if (file_.File && !file_.WriteFailed &&
      (!file_.File->flush() || file_.File->error() != QFileDevice::NoError)) {
    file_.WriteFailed = true;
    file_.WriteError = file_.File->errorString().toStdString();
  }
  if (file_.File) file_.File->close();
}

void TMyTcpComm::AwaitNextFile() {
  if (laterSizes_.empty() || Closed) return;
  SetFileSize(laterSizes_.front());
  laterSizes_.pop_front();
  filePacer_.emplace(rateCap_, TRatePacer::TClock::now());
  AwaitServer(timeouts_.ReplyMs);
}

void TMyTcpComm::ReportProgress() const {
  if (!progressReport_) return;
  progressReport_(file_.Size + static_cast<std::int64_t>(RecvData.size()), TotalSize);
}

qint64 TMyTcpComm::ReadAllowance() {
  if (!filePacer_ || !filePacer_->Capped()) return kReadChunk;
  const auto now = TRatePacer::TClock::now();
  const qint64 allowed = filePacer_->Allowed(kReadChunk, now);
  if (allowed == 0 && !resumeReading_.isActive()) {
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(filePacer_->UntilDue(kPacedChunk, now));
    resumeReading_.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(1)));
  }
  return allowed;
}

void TMyTcpComm::EndConnection() {
  connecting_ = false;
  resumeReading_.stop();
  silence_.stop();
  if (Socket->state() != QAbstractSocket::UnconnectedState) Socket->abort();
  if (!Closed) {
    Closed = true;
    PostEnd();
  }
}

void TMyTcpComm::PostEnd() {
  if (target_.Context == nullptr || !target_.List) return;
  QMetaObject::invokeMethod(
      target_.Context, [list = target_.List] { list(-1); }, Qt::QueuedConnection);
}

bool TMyTcpComm::TargetStopped() const { return target_.Stopped && target_.Stopped(); }

void TMyTcpComm::AwaitServer(int ms) { silence_.start(ms); }

void TMyTcpComm::ServerSilent() {
  if (Closed) return;
  // Bytes held back by the cap have arrived: the server is not silent, the reader is slow.
  if (Socket->bytesAvailable() > 0 || resumeReading_.isActive()) {
    AwaitServer(timeouts_.StallMs);
    return;
  }
  EndConnection();
}

}  // namespace pellucid
