#include "tests/support/LoadClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "protocol/Packet.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return bytes;
}

const std::string& ListRequest() {
  static const std::string request =
      EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
  return request;
}

}  // namespace

struct TLoadClients::TClient {
  int Fd = -1;
  bool Connected = false;
  bool Writing = true;  // EPOLLOUT asked for
  int Phase = 0;        // downloaders: 0 list (or HTTP header), 1 file
  std::string Out;
  std::size_t Dripped = 0;
  Clock::time_point Started;
  Clock::time_point NextDrip;
  TPacketReassembler Packets;  // the list reply
  // The file reply is read in place, without copying: a header, then its payload.
  char PacketHeader[kPacketHeaderSize] = {};
  std::size_t PacketHeaderHave = 0;
  std::size_t PayloadLeft = 0;
  bool LastPacket = false;
  std::string Header;  // HTTP reply header while it arrives
};

TLoadClients::TLoadClients(TLoadTarget target)
    : target_(std::move(target)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), buffer_(256 * 1024) {
  if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
}

TLoadClients::~TLoadClients() {
  CloseAll();
  ::close(epoll_);
}

void TLoadClients::Add(TClientKind kind, int count, int net, int perAddress) {
  clients_.reserve(clients_.size() + static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::size_t index = clients_.size();
    TClient& c = clients_.emplace_back();
    TClientOutcome& outcome = outcomes_.emplace_back();
    outcome.Kind = kind;
    c.Started = Clock::now();
    c.NextDrip = c.Started;
    switch (kind) {
      case TClientKind::TcpDownload:
      case TClientKind::Quiet:
        c.Out = ListRequest();
        break;
      case TClientKind::HttpDownload:
        c.Out = "GET /Download/" + target_.FileName +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        break;
      case TClientKind::Garbage:
        c.Out = Noise(4096, static_cast<std::uint32_t>(index + 1));
        break;
      case TClientKind::Slowloris:
        break;
    }
    c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Ports are chosen per destination at connect, so thousands of clients share an address.
    ::setsockopt(c.Fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (target_.ReceiveBuffer > 0) {
      ::setsockopt(c.Fd, SOL_SOCKET, SO_RCVBUF, &target_.ReceiveBuffer,
                   sizeof target_.ReceiveBuffer);
    }
    const int host = i / std::max(perAddress, 1) + 1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr =
        htonl(static_cast<std::uint32_t>((127 << 24) | ((net & 0xFF) << 16) | (host & 0xFFFF)));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(target_.Port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = index;
    if (c.Fd < 0 || ::bind(c.Fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(c.Fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS) ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.Fd, &event) != 0) {
      outcome.ConnectFailed = true;
      Finish(index);
    }
  }
}

void TLoadClients::Step(int waitMs) {
  std::vector<epoll_event> events(1024);
  const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
  for (int k = 0; k < n; ++k)
    OnEvent(events[static_cast<std::size_t>(k)].data.u64,
            events[static_cast<std::size_t>(k)].events);
  Drip(Clock::now());
}

void TLoadClients::Drip(Clock::time_point now) {
  const std::string& request = ListRequest();
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    TClient& c = clients_[i];
    if (c.Fd < 0 || outcomes_[i].Kind != TClientKind::Slowloris || !c.Connected ||
        now < c.NextDrip || c.Dripped >= request.size()) {
      continue;
    }
    if (::send(c.Fd, request.data() + c.Dripped, 1, MSG_NOSIGNAL) == 1) ++c.Dripped;
    c.NextDrip = now + target_.DripInterval;
  }
}

void TLoadClients::OnEvent(std::size_t index, std::uint32_t events) {
  TClient& c = clients_[index];
  TClientOutcome& outcome = outcomes_[index];
  if (c.Fd < 0) return;
  if (!c.Connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      outcome.ConnectFailed = true;
      Finish(index);
      return;
    }
    c.Connected = true;
  }
  if (c.Connected && !c.Out.empty() && (events & EPOLLOUT)) {
    const ssize_t sent = ::send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
    if (sent > 0) c.Out.erase(0, static_cast<std::size_t>(sent));
  }
  if (c.Writing && c.Out.empty()) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.Fd, &event);
    c.Writing = false;
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  const ssize_t got = ::recv(c.Fd, buffer_.data(), buffer_.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    outcome.ServerClosed = true;
    Finish(index);
    return;
  }
  std::string_view bytes(buffer_.data(), static_cast<std::size_t>(got));
  switch (outcome.Kind) {
    case TClientKind::Garbage:
    case TClientKind::Slowloris:
      return;  // whatever comes back, the server is expected to close
    case TClientKind::HttpDownload: {
      if (c.Phase == 0) {
        c.Header.append(bytes);
        const std::size_t end = c.Header.find("\r\n\r\n");
        if (end == std::string::npos) return;
        if (c.Header.compare(0, 12, "HTTP/1.1 200") != 0) {
          outcome.ServerClosed = true;
          Finish(index);
          return;
        }
        c.Phase = 1;
        TakeFile(index, std::string_view(c.Header).substr(end + 4));
      } else {
        TakeFile(index, bytes);
      }
      if (outcome.Received >= target_.FileSize) Complete(index);
      return;
    }
    case TClientKind::TcpDownload:
    case TClientKind::Quiet: {
      if (c.Phase == 1) {
        TakeFileReply(index, bytes);
        return;
      }
      c.Packets.Append(bytes);
      TPacketHeader header;
      std::string_view payload;
      if (c.Packets.Next(header, payload) != TPacketReassembler::Status::Done) return;
      if (outcome.Kind == TClientKind::Quiet) {
        outcome.Completed = header.Command == CMD_GETFILELIST;
        c.Phase = 2;  // holds the connection from now on
        return;
      }
      c.Packets.Clear();
      c.Out = EncodeRequest(CMD_GETFILE, TToolKit::EncodeStr(target_.FileName));
      c.Phase = 1;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT;
      event.data.u64 = index;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.Fd, &event);
      c.Writing = true;
      return;
    }
  }
}

void TLoadClients::TakeFileReply(std::size_t index, std::string_view bytes) {
  TClient& c = clients_[index];
  TClientOutcome& outcome = outcomes_[index];
  while (!bytes.empty() && c.Fd >= 0) {
    if (c.PayloadLeft == 0) {
      const std::size_t take = std::min(kPacketHeaderSize - c.PacketHeaderHave, bytes.size());
      std::memcpy(c.PacketHeader + c.PacketHeaderHave, bytes.data(), take);
      c.PacketHeaderHave += take;
      bytes.remove_prefix(take);
      if (c.PacketHeaderHave < kPacketHeaderSize) return;
      c.PacketHeaderHave = 0;
      const std::string_view header(c.PacketHeader, kPacketHeaderSize);
      if (header.substr(0, kPacketTag.size()) != kPacketTag) {
        outcome.Mismatch = true;
        Finish(index);
        return;
      }
      c.PayloadLeft = static_cast<unsigned char>(header[9]) |
                      static_cast<std::size_t>(static_cast<unsigned char>(header[10])) << 8;
      c.LastPacket = header[11] == kLastPacket;
    } else {
      const std::size_t take = std::min(c.PayloadLeft, bytes.size());
      TakeFile(index, bytes.substr(0, take));
      c.PayloadLeft -= take;
      bytes.remove_prefix(take);
    }
    if (c.PayloadLeft == 0 && c.LastPacket) Complete(index);
  }
}

void TLoadClients::TakeFile(std::size_t index, std::string_view piece) {
  TClientOutcome& outcome = outcomes_[index];
  if (target_.Content != nullptr &&
      (outcome.Received + piece.size() > target_.Content->size() ||
       std::memcmp(piece.data(), target_.Content->data() + outcome.Received, piece.size()) != 0)) {
    outcome.Mismatch = true;
  }
  outcome.Received += piece.size();
}

void TLoadClients::Complete(std::size_t index) {
  TClientOutcome& outcome = outcomes_[index];
  outcome.Completed = !outcome.Mismatch && outcome.Received == target_.FileSize;
  outcome.Took = Clock::now() - clients_[index].Started;
  Finish(index);
}

void TLoadClients::Finish(std::size_t index) {
  TClient& c = clients_[index];
  if (c.Fd < 0) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.Fd, nullptr);
  ::close(c.Fd);
  c.Fd = -1;
  c.Packets.Clear();
  c.Header.clear();
  c.Header.shrink_to_fit();
}

void TLoadClients::CloseAll() {
  for (std::size_t i = 0; i < clients_.size(); ++i) Finish(i);
}

int TLoadClients::Pending(TClientKind kind) const {
  int open = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    open += clients_[i].Fd >= 0 && outcomes_[i].Kind == kind;
  }
  return open;
}

int TLoadClients::Count(TClientKind kind, bool TClientOutcome::*flag) const {
  return static_cast<int>(
      std::count_if(outcomes_.begin(), outcomes_.end(),
                    [&](const TClientOutcome& o) { return o.Kind == kind && o.*flag; }));
}

std::size_t RaiseOwnFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace pellucid::test
