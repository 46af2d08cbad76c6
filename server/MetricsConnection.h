#pragma once
// One connection to the metrics endpoint: its requests answered one at a time on the loop
// that accepted it, which is the metrics' own. A connection that asks nothing, or takes no reply,
// for the idle time is closed. Boost 1.74's awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/MetricsHttp.h"
#include "server/MetricsPlaces.h"

namespace pellucid::server {

// The whole reply to a request for /report or /status from an address, made while the loop
// serves others; empty when reports are not collected.
using TReportReply =
    std::function<boost::asio::awaitable<std::string>(const THttpRequest&, const std::string&)>;

class TMetricsConnection : public std::enable_shared_from_this<TMetricsConnection> {
 public:
  // Holds a place taken for address in places until it is destroyed.
  TMetricsConnection(boost::asio::ip::tcp::socket socket, std::function<std::string()> exposition,
                     std::chrono::milliseconds idle, TMetricsPlaces& places, std::string address,
                     TReportReply report = {});
  ~TMetricsConnection();
  TMetricsConnection(const TMetricsConnection&) = delete;
  TMetricsConnection& operator=(const TMetricsConnection&) = delete;

  void Start();

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> Watchdog();
  // Reads what the client still sends, for a moment, after the last reply: closing with data
  // unread would reset the connection, and the client could lose the reply.
  boost::asio::awaitable<void> Linger();
  void Expect(Clock::duration within);
  void Close();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer watchdog_;
  const std::function<std::string()> exposition_;
  const TReportReply report_;
  const std::chrono::milliseconds idle_;
  TMetricsPlaces& places_;
  const std::string address_;
  Clock::time_point deadline_;
  THttpRequestReader requests_;
  bool finished_ = false;
};

}  // namespace pellucid::server
