#include "http/BlockingSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "toolkit/HostLookup.h"

namespace pellucid {

namespace {

ssize_t SystemRecv(int fd, void* buffer, std::size_t size, int flags) {
  return ::recv(fd, buffer, size, flags);
}

ssize_t SystemSend(int fd, const void* buffer, std::size_t size, int flags) {
  return ::send(fd, buffer, size, flags);
}

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

TSocketCalls& SocketCalls() {
  // Returned by reference, so an entry replaced by a caller takes effect from the next system call
  // on.
  static TSocketCalls calls{::poll, SystemRecv, SystemSend};
  return calls;
}

int WaitWithin(int timeoutMs, const TDeadline& deadline) {
  if (!deadline) return timeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, timeoutMs));
}

void TBlockingSocket::Connect(const TEndpoint& endpoint, int timeoutMs, const TDeadline& deadline) {
  Close();
  const std::string port = std::to_string(endpoint.Port);
  const THostAddresses found =
      deadline ? LookUpHost(endpoint.Name, port, *deadline) : LookUpHost(endpoint.Name, port);
  if (!found.Error.empty()) throw TSocketError(found.Error);

  int lastError = ECONNREFUSED;
  for (const TSocketAddress& a : found.Addresses) {
    fd_ = ::socket(a.Family, a.Type | SOCK_CLOEXEC | SOCK_NONBLOCK, a.Protocol);
    if (fd_ < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a.Address), a.Length) == 0) return;
    lastError = errno;
    if (lastError == EINPROGRESS && WaitFor(POLLOUT, WaitWithin(timeoutMs, deadline))) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return;
      lastError = error != 0 ? error : errno;
    } else if (lastError == EINPROGRESS) {
      lastError = ETIMEDOUT;
    }
    Close();
  }
  throw TSocketError(ErrnoText(endpoint.Name.c_str(), lastError));
}

void TBlockingSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TBlockingSocket::WaitFor(short events, int timeoutMs) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int rc = SocketCalls().Poll(&p, 1, timeoutMs);
    // POLLERR and POLLHUP count here too, so true means that the call is worth repeating, not that
    // it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw TSocketError(ErrnoText("poll", errno));
  }
}

void TBlockingSocket::SendAll(std::string_view data, int timeoutMs) {
  while (!data.empty()) {
    if (fd_ < 0) throw TSocketError("send: not connected");
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = SocketCalls().Send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The kernel may take only a part: if 4 of 10 bytes go, the loop continues with the other 6.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(POLLOUT, timeoutMs)) throw TSocketError("send: timed out");
    } else if (n < 0 && errno != EINTR) {
      // Kept before Close, which may change errno.
      const int error = errno;
      Close();
      throw TSocketError(ErrnoText("send", error));
    }
  }
}

TByteStream::TReceive TBlockingSocket::Receive(char* buffer, std::size_t size, int timeoutMs,
                                               std::size_t& received) {
  return ReceiveWith(0, buffer, size, timeoutMs, received);
}

TByteStream::TReceive TBlockingSocket::Peek(char* buffer, std::size_t size, int timeoutMs,
                                            std::size_t& received) {
  return ReceiveWith(MSG_PEEK, buffer, size, timeoutMs, received);
}

// Waits only when nothing has arrived yet: bytes already there cost no poll.
TByteStream::TReceive TBlockingSocket::ReceiveWith(int flags, char* buffer, std::size_t size,
                                                   int timeoutMs, std::size_t& received) {
  received = 0;
  for (;;) {
    if (fd_ < 0) return TReceive::Closed;
    const ssize_t n = SocketCalls().Recv(fd_, buffer, size, flags);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return TReceive::Data;
    }
    if (n == 0) return TReceive::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(POLLIN, timeoutMs)) return TReceive::Timeout;
    } else if (errno != EINTR) {
      const int error = errno;
      Close();
      throw TSocketError(ErrnoText("recv", error));
    }
  }
}

}  // namespace pellucid
