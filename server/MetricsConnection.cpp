#include "server/MetricsConnection.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pellucid::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::chrono::seconds kLinger{1};
constexpr std::size_t kMaxLingerBytes = 64 * 1024;

}  // namespace

TMetricsConnection::TMetricsConnection(asio::ip::tcp::socket socket,
                                       std::function<std::string()> exposition,
                                       std::chrono::milliseconds idle, TMetricsPlaces& places,
                                       std::string address, TReportReply report)
    : socket_(std::move(socket)),
      watchdog_(socket_.get_executor()),
      exposition_(std::move(exposition)),
      report_(std::move(report)),
      idle_(idle),
      places_(places),
      address_(std::move(address)) {}

TMetricsConnection::~TMetricsConnection() { places_.Give(address_); }

void TMetricsConnection::Start() {
  Expect(idle_);
  auto self = shared_from_this();
  asio::co_spawn(
      socket_.get_executor(), [self]() { return self->Run(); }, asio::detached);
  asio::co_spawn(
      socket_.get_executor(), [self]() { return self->Watchdog(); }, asio::detached);
}

void TMetricsConnection::Expect(Clock::duration within) {
  deadline_ = Clock::now() + within;
  // The watchdog sleeps until the deadline it last saw; wake it for an earlier one.
  if (deadline_ < watchdog_.expiry()) watchdog_.cancel();
}

void TMetricsConnection::Close() {
  if (finished_) return;
  finished_ = true;
  watchdog_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

awaitable<void> TMetricsConnection::Watchdog() {
  while (!finished_) {
    watchdog_.expires_at(deadline_);
    boost::system::error_code ec;
    co_await watchdog_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!finished_ && deadline_ <= Clock::now()) Close();
  }
}

awaitable<void> TMetricsConnection::Run() {
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code ec;
    THttpRequest request;
    const THttpRequestReader::Status status = requests_.Next(request);
    if (status == THttpRequestReader::Status::NeedMore) {
      const std::size_t got = co_await socket_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
      if (finished_ || ec) break;
      requests_.Append(std::string_view(buffer.data(), got));
      continue;
    }
    const bool read = status == THttpRequestReader::Status::Done;
    const std::string_view path =
        std::string_view(request.Target).substr(0, request.Target.find('?'));
    const bool forReport = report_ && (path == "/report" || path == "/status");
    std::string reply;
    if (!read) {
      reply = ReplyToUnreadable(status);
    } else if (forReport) {
      reply = co_await report_(request, address_);
      if (finished_) break;
    } else {
      reply = ReplyTo(request, exposition_);
    }
    Expect(idle_);
    co_await asio::async_write(socket_, asio::buffer(reply),
                               asio::redirect_error(use_awaitable, ec));
    if (finished_ || ec) break;
    if (!read || !request.KeepAlive) {
      co_await Linger();
      break;
    }
    Expect(idle_);
  }
  Close();
}

awaitable<void> TMetricsConnection::Linger() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  Expect(std::min<Clock::duration>(kLinger, idle_));
  std::array<char, 4096> buffer;
  std::size_t drained = 0;
  while (!ec && !finished_ && drained < kMaxLingerBytes) {
    drained += co_await socket_.async_read_some(asio::buffer(buffer),
                                                asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace pellucid::server
