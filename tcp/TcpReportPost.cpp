#include "tcp/TcpReportPost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "protocol/Packet.h"
#include "protocol/ReportCommand.h"
#include "toolkit/HostLookup.h"

namespace pellucid {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd watched{fd, events, 0};
  return ::poll(&watched, 1, MillisecondsLeft(deadline)) == 1;
}

// A connected socket, or -1 when none was made by the deadline, the look-up included.
int Connect(const std::string& addr, const std::string& port, Clock::time_point deadline) {
  const THostAddresses found =
      LookUpHost(addr.empty() ? "127.0.0.1" : addr, port.empty() ? "3800" : port, deadline);
  for (const TSocketAddress& at : found.Addresses) {
    const int fd = ::socket(at.Family, at.Type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if ((::connect(fd, reinterpret_cast<const sockaddr*>(&at.Address), at.Length) == 0 ||
         (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline) &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0))) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool Exchange(int fd, const std::string& request, std::uint16_t command,
              Clock::time_point deadline) {
  std::string_view rest = request;
  while (!rest.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  TPacketReassembler replies;
  char chunk[4096];
  for (;;) {
    TPacketHeader header;
    std::string_view payload;
    const TPacketReassembler::Status status = replies.Next(header, payload);
    if (status == TPacketReassembler::Status::Bad) return false;
    if (status == TPacketReassembler::Status::Done) {
      return header.Command == command && ReportAcknowledged(payload);
    }
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    replies.Append(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
}

}  // namespace

TReportSender TcpReportSender(std::string addr, std::string port, std::uint16_t command) {
  return [addr = std::move(addr), port = std::move(port), command](const TReportPost& post) {
    const int fd = Connect(addr, port, post.Deadline);
    if (fd < 0) return false;
    const bool acknowledged =
        Exchange(fd, EncodeRequest(command, post.Body), command, post.Deadline);
    ::close(fd);
    return acknowledged && Clock::now() < post.Deadline;
  };
}

}  // namespace pellucid
