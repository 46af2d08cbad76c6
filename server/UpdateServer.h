#pragma once
// pellucidsync-server: serves a published folder (Download/update.txt and the packages beside
// it) over the TCP update protocol, on an epoll event loop (Boost.Asio) run by one worker
// thread per core. A file's bytes go to the socket by sendfile, many packets at a time, from
// one copy of it as its packets; a client holds no more than its request in user space.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/Catalog.h"

namespace pellucid::server {

struct TServerOptions {
  std::filesystem::path Root;
  // A client that asks nothing after connecting, or whose socket takes no reply data, is
  // dropped after this.
  int IdleTimeoutMs = 60000;
  // A request must be whole this long after its first byte, however slowly it drips.
  int RequestTimeoutMs = 10000;
  // A served client waits quietly while its user unpacks and confirms the hand-over; its
  // connection must outlive that, yet not hold a place for ever.
  int QuietTimeoutMs = 3600000;
  // Connections held at once; when they are all taken, the quiet served client that has
  // waited longest is closed to make room, and a newcomer is refused only when none waits.
  int MaxClients = 1000;
  // Connections one address may hold; 0 for none (behind a balancer that limits them).
  int MaxPerAddress = 128;
  // A refused client is told to come back after this many seconds.
  int RetryAfterSeconds = 10;
  int Threads = 0;  // 0: one per core the process may use
};

// What PrepareFiles made ready, and the files it could not copy, each with why.
struct TPrepared {
  int Files = 0;
  std::uintmax_t Bytes = 0;
  std::vector<std::string> Problems;  // "NAME: reason", the name in UTF-8
};

class TUpdateServer {
 public:
  explicit TUpdateServer(TServerOptions options);
  // Closes every connection.
  ~TUpdateServer();
  TUpdateServer(const TUpdateServer&) = delete;
  TUpdateServer& operator=(const TUpdateServer&) = delete;

  // Listens on address:port (port 0: any free one) and serves from worker threads until
  // destroyed. False with ErrorString() when it cannot listen.
  bool Listen(const std::string& address, std::uint16_t port);
  // Copies every file the folder offers now, so that the first clients find them ready
  // rather than each waiting for the copy of a file it asks for first.
  TPrepared PrepareFiles();
  // Serves GET /metrics (Prometheus text format) on address:port, on a loop and a thread of
  // its own. False with ErrorString() when it cannot listen.
  bool ListenMetrics(const std::string& address, std::uint16_t port);
  // Keeps the outcome reports that arrive (POST /report on the metrics listener) in the SQLite
  // file, and shows them on GET /status; the list reply names the TCP report command. Call
  // before Listen and ListenMetrics. False with ErrorString() when
  // the file cannot be opened.
  bool CollectReports(const std::filesystem::path& file);
  std::string ErrorString() const;
  std::uint16_t ServerPort() const;
  std::uint16_t MetricsPort() const;
  // The listen backlog asked for: the kernel's own cap.
  int Backlog() const;
  const TServerOptions& Options() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace pellucid::server
