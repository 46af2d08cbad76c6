#include "server/Refusal.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <utility>

namespace pellucid::server {

namespace {

namespace asio = boost::asio;

// A client that keeps sending after it was refused is not listened to for long.
constexpr std::size_t kMaxDrained = 64 * 1024;

class TRefusedClient : public std::enable_shared_from_this<TRefusedClient> {
 public:
  TRefusedClient(asio::ip::tcp::socket socket, std::string reply)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), reply_(std::move(reply)) {}

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  void Start(std::chrono::milliseconds linger) {
    timer_.expires_after(linger);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Close();
    });
    asio::async_write(
        socket_, asio::buffer(reply_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) {
            self->Close();
            return;
          }
          boost::system::error_code ignored;
          self->socket_.shutdown(asio::socket_base::shutdown_send, ignored);
          self->Drain();
        });
  }

 private:
  void Drain() {
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > kMaxDrained) {
            self->Close();
            return;
          }
          self->Drain();
        });
  }

  void Close() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::string reply_;
  std::array<char, 4096> buffer_{};
  std::size_t drained_ = 0;
};

}  // namespace

void RefuseWithReply(asio::ip::tcp::socket socket, std::string reply,
                     std::chrono::milliseconds linger) {
  auto client = std::make_shared<TRefusedClient>(std::move(socket), std::move(reply));
  // The socket's own event loop runs every step of it.
  asio::post(client->Executor(), [client, linger] { client->Start(linger); });
}

}  // namespace pellucid::server
