#include "tools/server/UpdateServer.h"

#include <QByteArray>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/ListReply.h"
#include "tools/server/Request.h"

namespace pellucid::server {

namespace {

constexpr std::size_t kFileChunk = kMaxPayload;
// Unsent reply bytes a client may hold before the next chunk is read from disk.
constexpr qint64 kSendHighWater = 128 * 1024;
// A client sends one request at a time; more than two pending is not a client of ours.
constexpr std::size_t kMaxPendingRequestBytes = 2 * kRequestArea;

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t a = text.find(open);
  if (a == std::string::npos) return {};
  const std::size_t from = a + open.size();
  const std::size_t b = text.find(close, from);
  if (b == std::string::npos) return {};
  return text.substr(from, b - from);
}

std::filesystem::path PackageDir(const std::filesystem::path& root) { return root / "Download"; }

bool IsInside(const std::filesystem::path& base, const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonicalBase = std::filesystem::weakly_canonical(base, ec);
  if (ec) return false;
  const auto canonicalPath = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto rel = canonicalPath.lexically_relative(canonicalBase);
  return !rel.empty() && *rel.begin() != "..";
}

// The TCP list form the publisher wrote beside update.txt (with hashes and signature), sent
// as it stands: the server never holds the key to sign a list of its own.
std::optional<std::string> PublishedListText(const std::filesystem::path& root) {
  std::ifstream in(PackageDir(root) / "update.tcp", std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string ListText(const std::vector<TCatalogEntry>& entries) {
  std::string text;
  for (const TCatalogEntry& e : entries) text += e.Name + "&" + e.Ver + "&" + e.Size + "#";
  return text;
}

std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root) {
  const std::filesystem::path listPath = PackageDir(root) / "update.txt";
  std::ifstream in(listPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + listPath.string());
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string block = Between(content, "[update]", "[/update]");
  const std::string countText = Between(block, "<FileCount>", "</FileCount>");
  int count = 0;
  try {
    count = std::stoi(countText);
  } catch (const std::exception&) {
    throw std::runtime_error("update.txt has no file count");
  }
  // Every entry takes at least "&&#" of the list text; a larger count cannot be served and
  // must not be walked entry by entry.
  if (count > static_cast<int>(kMaxListText / 3)) {
    throw std::runtime_error("update.txt lists more than the protocol's list reply can carry (" +
                             std::to_string(count) + " files)");
  }
  auto catalog = std::make_shared<TCatalog>();
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    TCatalogEntry e{
        std::string(TrimControls(Between(block, "<FileName" + n + ">", "</FileName" + n + ">"))),
        Between(block, "<Ver" + n + ">", "</Ver" + n + ">"),
        Between(block, "<Size" + n + ">", "</Size" + n + ">")};
    // The separators of the list text cannot stand inside its fields.
    for (const std::string* field : {&e.Name, &e.Ver, &e.Size}) {
      if (field->find_first_of("&#") != std::string::npos) {
        throw std::runtime_error("update.txt entry " + n + " holds '&' or '#'");
      }
    }
    catalog->Entries.push_back(std::move(e));
  }
  const std::string text = PublishedListText(root).value_or(ListText(catalog->Entries));
  if (text.size() > kMaxListText) {
    throw std::runtime_error("update.txt lists more than the protocol's list reply can carry (" +
                             std::to_string(text.size()) + " > " + std::to_string(kMaxListText) +
                             " bytes)");
  }
  catalog->ListPayload = EncodeListReply(text);
  if (catalog->ListPayload.size() > kMaxPayload) throw std::runtime_error("list reply too long");
  return catalog;
}

TUpdateServer::TUpdateServer(TServerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  connect(&server_, &QTcpServer::newConnection, this, &TUpdateServer::AcceptPending);
}

TUpdateServer::~TUpdateServer() {
  // Sessions report their end to the server: end them while it is still whole.
  qDeleteAll(findChildren<TSession*>(Qt::FindDirectChildrenOnly));
}

bool TUpdateServer::Listen(const QHostAddress& address, quint16 port) {
  return server_.listen(address, port);
}

void TUpdateServer::AcceptPending() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    if (clients_ >= options_.MaxClients) {
      std::fprintf(stderr, "%s:%u refused: too many clients\n",
                   qPrintable(socket->peerAddress().toString()), socket->peerPort());
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++clients_;
    new TSession(*this, socket);
  }
}

TSession::TSession(TUpdateServer& server, QTcpSocket* socket)
    : QObject(&server), server_(server), socket_(socket) {
  socket_->setParent(this);
  peer_ = socket_->peerAddress().toString() + ":" + QString::number(socket_->peerPort());
  idle_.setSingleShot(true);
  connect(&idle_, &QTimer::timeout, this, [this] { Drop("idle timeout"); });
  connect(socket_, &QTcpSocket::readyRead, this, &TSession::OnReadyRead);
  connect(socket_, &QTcpSocket::bytesWritten, this, &TSession::OnBytesWritten);
  connect(socket_, &QTcpSocket::disconnected, this, [this] {
    if (remaining_ >= 0) Log("closed by the client during " + file_.fileName().toStdString());
    dropped_ = true;
    deleteLater();
  });
  RestartIdleTimer();
  OnReadyRead();
}

TSession::~TSession() { server_.SessionEnded(); }

void TSession::Log(const std::string& line) const {
  std::fprintf(stderr, "%s %s\n", qPrintable(peer_), line.c_str());
}

void TSession::Drop(const std::string& reason) {
  if (dropped_) return;
  dropped_ = true;
  Log("dropped: " + reason);
  idle_.stop();
  file_.close();
  socket_->abort();
  deleteLater();
}

void TSession::OnReadyRead() {
  if (dropped_) return;
  const QByteArray bytes = socket_->readAll();
  if (bytes.isEmpty()) return;
  requests_.Append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (requests_.Buffered() > kMaxPendingRequestBytes) {
    Drop("too much unanswered request data");
    return;
  }
  HandleRequests();
  RestartIdleTimer();
}

void TSession::OnBytesWritten() {
  if (dropped_) return;
  if (remaining_ >= 0) {
    Pump();
  } else {
    HandleRequests();
  }
  RestartIdleTimer();
}

void TSession::RestartIdleTimer() {
  if (dropped_) return;
  const bool betweenRequests = catalog_ && remaining_ < 0 && requests_.Buffered() == 0;
  idle_.start(betweenRequests ? server_.Options().QuietTimeoutMs : server_.Options().IdleTimeoutMs);
}

void TSession::HandleRequests() {
  // Strictly request and reply: the next request waits until the file reply is out.
  while (!dropped_ && remaining_ < 0) {
    TPacketHeader header;
    std::string_view payload;
    switch (requests_.Next(header, payload)) {
      case TPacketReassembler::Status::NeedMore:
        return;
      case TPacketReassembler::Status::Bad:
        Drop("bad packet tag");
        return;
      case TPacketReassembler::Status::Done:
        if (!HandleRequest(header, payload)) return;
        break;
    }
  }
}

bool TSession::HandleRequest(const TPacketHeader& header, std::string_view payload) {
  const TRequest request = ParseRequest(header, payload);
  switch (request.What) {
    case TRequest::Kind::List:
      ServeList();
      return !dropped_;
    case TRequest::Kind::File:
      return ServeFile(request.Name);
    case TRequest::Kind::Bad:
      break;
  }
  Drop(request.Problem);
  return false;
}

void TSession::ServeList() {
  // Read on every list request, so that a new release is served without a restart.
  try {
    catalog_ = LoadCatalog(server_.Options().Root);
  } catch (const std::exception& e) {
    Drop(std::string("list unavailable: ") + e.what());
    return;
  }
  const std::string packet = EncodePacket(CMD_GETFILELIST, catalog_->ListPayload);
  socket_->write(packet.data(), static_cast<qint64>(packet.size()));
  Log("list: " + std::to_string(catalog_->Entries.size()) + " entries");
}

bool TSession::ServeFile(const std::string& name) {
  if (!catalog_) {
    try {
      catalog_ = LoadCatalog(server_.Options().Root);
    } catch (const std::exception& e) {
      Drop(std::string("list unavailable: ") + e.what());
      return false;
    }
  }
  const std::string shown = GbkToUtf8(name);
  bool listed = false;
  for (const TCatalogEntry& e : catalog_->Entries) listed = listed || e.Name == name;
  if (!listed || !IsContainedName(name)) {
    Drop("file not offered: " + shown);
    return false;
  }
  const std::filesystem::path base = PackageDir(server_.Options().Root);
  const std::filesystem::path path = ResolveName(base, name);
  if (!IsInside(base, path)) {
    Drop("file outside the folder: " + shown);
    return false;
  }
  file_.setFileName(QString::fromStdU16String(path.u16string()));
  if (!file_.open(QIODevice::ReadOnly)) {
    Drop("cannot open " + shown);
    return false;
  }
  remaining_ = file_.size();
  Log("file: " + shown + " (" + std::to_string(remaining_) + " bytes)");
  Pump();
  return !dropped_;
}

void TSession::Pump() {
  std::string chunk;
  while (!dropped_ && remaining_ >= 0 && socket_->bytesToWrite() < kSendHighWater) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(kFileChunk)));
    chunk.resize(want);
    if (want > 0 &&
        file_.read(chunk.data(), static_cast<qint64>(want)) != static_cast<qint64>(want)) {
      Drop("short read of " + file_.fileName().toStdString());
      return;
    }
    remaining_ -= static_cast<std::int64_t>(want);
    const bool last = remaining_ == 0;
    const std::string packet = EncodePacket(CMD_GETFILE, chunk, last ? kLastPacket : kMorePackets);
    socket_->write(packet.data(), static_cast<qint64>(packet.size()));
    if (last) {
      file_.close();
      remaining_ = -1;
    }
  }
  if (!dropped_ && remaining_ < 0) HandleRequests();
}

}  // namespace pellucid::server
