/*
 * Runs a loopback server on one background thread that takes connections one at a time: it reads
 * the request, records it under the mutex, lets a scripted handler write the reply, then closes
 * the socket. Handlers block inside the connection's methods, whose loops poll briefly and recheck
 * the shared stop flag. Destruction sets that flag and joins the thread before the listening
 * socket closes.
 */
#include "tests/http/FaultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace pellucid::test {

namespace {
constexpr int kPollMs = 20;
}

std::string TFaultConnection::ReadRequest() {
  std::string request;
  // The whole text is searched after each read, so a terminator split across two reads is still
  // found.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (stopping_) return {};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A close or error before the empty line drops the partial text and yields "".
    if (n <= 0) return {};
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

bool TFaultConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool TFaultConnection::SendSlowly(const std::string& bytes, std::size_t piece, int pauseMs) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!Send(bytes.substr(at, piece))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return true;
}

void TFaultConnection::Stall() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) {
      char buffer[256];
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
  }
}

TFaultServer::TFaultServer(std::vector<THandler> handlers) : handlers_(std::move(handlers)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so the kernel picks a free one, which getsockname reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fault server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once the socket listens and port_ is set.
  thread_ = std::thread([this] { Serve(); });
}

TFaultServer::~TFaultServer() {
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::vector<std::string> TFaultServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TFaultServer::Serve() {
  for (std::size_t index = 0; !stopping_;) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    TFaultConnection connection(fd, stopping_);
    const std::string request = connection.ReadRequest();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // With two handlers, connections 0, 1, 2 use handlers 0, 1, 1. An empty request also uses up
    // its index.
    const THandler& handler = handlers_[std::min(index++, handlers_.size() - 1)];
    if (!request.empty()) handler(connection, request);
    ::close(fd);
  }
}

std::string ReplyHeader(const std::string& status, const std::vector<std::string>& fields) {
  // Status "S" with field "A: 1" gives "S\r\nA: 1\r\n\r\n".
  std::string header = status + "\r\n";
  for (const std::string& field : fields) header += field + "\r\n";
  return header + "\r\n";
}

}  // namespace pellucid::test
