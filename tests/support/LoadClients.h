#pragma once
// Thousands of update clients in one process on one epoll loop: downloaders over the TCP
// protocol or HTTP, and the attackers a public server meets (garbage, slowloris, connections
// held after one list). For load tests and the load benchmark; no Qt.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid::test {

enum class TClientKind { TcpDownload, HttpDownload, Garbage, Slowloris, Quiet };

struct TClientOutcome {
  TClientKind Kind = TClientKind::TcpDownload;
  bool Completed = false;     // downloaders: the whole file arrived (and matched, when checked)
  bool Mismatch = false;      // downloaders: a byte differed from the expected content
  bool ServerClosed = false;  // the server closed or reset the connection
  bool ConnectFailed = false;
  std::size_t Received = 0;                    // file bytes
  std::chrono::steady_clock::duration Took{};  // connect to the file's last byte
};

struct TLoadTarget {
  std::uint16_t Port = 0;  // 127.0.0.1
  std::string FileName;    // as the list names it; for HTTP the URL path is /Download/FileName
  std::size_t FileSize = 0;
  // When set, every downloaded byte is compared with it.
  const std::string* Content = nullptr;
  std::chrono::milliseconds DripInterval{500};  // slowloris: one byte per interval
  // SO_RCVBUF when set: a small one keeps the server's transfers in progress longer.
  int ReceiveBuffer = 0;
};

class TLoadClients {
 public:
  explicit TLoadClients(TLoadTarget target);
  ~TLoadClients();
  TLoadClients(const TLoadClients&) = delete;
  TLoadClients& operator=(const TLoadClients&) = delete;

  // count clients of kind, spread over source addresses 127.<net>.x.y, perAddress each
  // (loopback has them all; a server's per-address limit sees them as distinct hosts).
  void Add(TClientKind kind, int count, int net, int perAddress);
  // Runs until done() holds or the time is up; done is asked about once per 100 ms.
  template <typename Done>
  void Run(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done(*this)) Step(100);
  }
  // Downloaders of kind still running.
  int Pending(TClientKind kind) const;
  int Count(TClientKind kind, bool TClientOutcome::*flag) const;
  const std::vector<TClientOutcome>& Outcomes() const { return outcomes_; }
  // Closes every connection still open (outcomes stay).
  void CloseAll();

 private:
  struct TClient;
  void Step(int waitMs);
  void OnEvent(std::size_t index, std::uint32_t events);
  void Drip(std::chrono::steady_clock::time_point now);
  void TakeFileReply(std::size_t index, std::string_view bytes);
  void TakeFile(std::size_t index, std::string_view piece);
  void Complete(std::size_t index);
  void Finish(std::size_t index);

  TLoadTarget target_;
  int epoll_ = -1;
  std::vector<TClient> clients_;
  std::vector<TClientOutcome> outcomes_;
  std::vector<char> buffer_;
};

// Raises this process's soft open-file limit to the hard one; returns the limit now in force.
std::size_t RaiseOwnFileLimit();

}  // namespace pellucid::test
