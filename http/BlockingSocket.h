#pragma once
// A thin blocking client socket for the download's own HTTP exchange: every wait is bounded
// by poll(), and the system calls go through a table that tests replace to inject faults.
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/ByteStream.h"
#include "http/UrlHelpers.h"

namespace pellucid {

struct TSocketCalls {
  int (*Poll)(pollfd* fds, nfds_t count, int timeoutMs);
  ssize_t (*Recv)(int fd, void* buffer, std::size_t size, int flags);
  ssize_t (*Send)(int fd, const void* buffer, std::size_t size, int flags);
};

// The table in use; tests swap entries and restore them.
TSocketCalls& SocketCalls();

// A moment by which every wait of an exchange ends, when it has one.
using TDeadline = std::optional<std::chrono::steady_clock::time_point>;
// timeoutMs, cut to what is left before the deadline.
int WaitWithin(int timeoutMs, const TDeadline& deadline);

struct TSocketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TBlockingSocket final : public TByteStream {
 public:
  TBlockingSocket() = default;
  ~TBlockingSocket() override { Close(); }
  TBlockingSocket(const TBlockingSocket&) = delete;
  TBlockingSocket& operator=(const TBlockingSocket&) = delete;

  // Resolves and connects, waiting at most timeoutMs per address; with a deadline, the
  // look-up and every wait also end by it. Raises TSocketError.
  void Connect(const TEndpoint& endpoint, int timeoutMs, const TDeadline& deadline = {});
  void Close();
  bool Active() const { return fd_ >= 0; }

  // Sends every byte, waiting at most timeoutMs whenever the peer does not take more.
  void SendAll(std::string_view data, int timeoutMs) override;
  // Receives up to size bytes once some are readable within timeoutMs.
  TReceive Receive(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) override;
  TReceive Peek(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) override;

  // False when none of events came within timeoutMs.
  bool WaitFor(short events, int timeoutMs);
  int Handle() const { return fd_; }

 private:
  TReceive ReceiveWith(int flags, char* buffer, std::size_t size, int timeoutMs,
                       std::size_t& received);

  int fd_ = -1;
};

}  // namespace pellucid
