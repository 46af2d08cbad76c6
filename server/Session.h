#pragma once
// One client connection: requests answered one at a time, strictly in order. Everything a
// session does runs on the one thread of its event loop; a watchdog closes it when its current
// deadline passes.

#include <sys/types.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/Packet.h"
#include "server/Reasons.h"
#include "server/UpdateServer.h"

namespace pellucid::server {

class TServerCore;
struct TOpenFile;

class TSession : public std::enable_shared_from_this<TSession> {
 public:
  // The socket's executor is the session's event loop, run by one thread.
  TSession(TServerCore& core, boost::asio::ip::tcp::socket socket, std::uint64_t id,
           std::string peer);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  void Start();
  // From any thread: drops the connection, logging the reason.
  void Close(TDrop reason);

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> Watchdog();
  boost::asio::awaitable<bool> Handle(const TPacketHeader& header, std::string_view payload);
  boost::asio::awaitable<bool> ServeList();
  // An outcome report: stored by the collector, and the status answered.
  boost::asio::awaitable<bool> ServeReport(std::string_view body);
  boost::asio::awaitable<bool> ServeFile(const std::string& name);
  // The file's packets; false when the transfer did not end whole.
  boost::asio::awaitable<bool> SendPackets(const TOpenFile& file, const std::string& shown);
  // The bytes of fd from offset to end, at most about a MiB per call.
  boost::asio::awaitable<bool> SendFile(int fd, off_t offset, off_t end, const std::string& shown);
  // Sends everything or ends the session (false).
  boost::asio::awaitable<bool> Send(std::string_view bytes);
  boost::asio::awaitable<bool> WaitWritable();
  void Cork(bool on);
  bool LoadCatalogOrDrop();
  // The session is dropped with reason unless it moves on within the time.
  void Expect(int withinMs, TDrop reason);
  // detail follows the reason's text in the log.
  bool Drop(TDrop reason, const std::string& detail = {});
  // Ends the session without a word: the client left.
  bool Finish();
  void Log(const std::string& line) const;

  TServerCore& core_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer watchdog_;
  const std::uint64_t id_;
  const std::string peer_;
  Clock::time_point deadline_;
  TDrop deadlineReason_ = TDrop::AskedNothing;
  TPacketReassembler requests_;
  std::shared_ptr<const TCatalog> catalog_;
  bool finished_ = false;
  bool dropped_ = false;  // ended by the server, not by the client leaving
};

}  // namespace pellucid::server
