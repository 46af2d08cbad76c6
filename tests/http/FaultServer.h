#pragma once
// A loopback server that answers each connection with a scripted handler, for replies no
// honest web server sends: early closes, stalls, missing or malformed header fields.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellucid::test {

class TFaultConnection {
 public:
  TFaultConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // The request up to its empty line ("" when the client closed first).
  std::string ReadRequest();
  // False once the client has gone.
  bool Send(const std::string& bytes);
  // Sends bytes in pieces with a pause after each.
  bool SendSlowly(const std::string& bytes, std::size_t piece, int pauseMs);
  // Keeps the connection open and silent until the client closes or the server stops.
  void Stall();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class TFaultServer {
 public:
  using THandler = std::function<void(TFaultConnection&, const std::string& request)>;

  // Connection i is answered by handlers[i], the last handler answering any later ones.
  explicit TFaultServer(std::vector<THandler> handlers);
  ~TFaultServer();
  TFaultServer(const TFaultServer&) = delete;
  TFaultServer& operator=(const TFaultServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::vector<std::string> Requests() const;

 private:
  void Serve();

  std::vector<THandler> handlers_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A reply header with the given status line and fields, ended by its empty line.
std::string ReplyHeader(const std::string& status, const std::vector<std::string>& fields);

}  // namespace pellucid::test
