#pragma once
// TLS on top of a connected blocking socket, with OpenSSL: the server's chain is verified
// against the system CA store and an optional CA file, and its name against the host asked
// for. Waits go through the socket's poll seam, so time-outs and cancellation slices behave
// as they do in the clear.
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/BlockingSocket.h"

namespace pellucid {

class TTlsStream final : public TByteStream {
 public:
  // Handshakes within timeoutMs per wait, and by the deadline when there is one. Raises
  // TRouteRefused when the certificate is refused or the CA file cannot be read, TSocketError
  // for any other failure.
  TTlsStream(TBlockingSocket& socket, const std::string& host, const std::filesystem::path& caFile,
             int timeoutMs, const TDeadline& deadline = {});

  void SendAll(std::string_view data, int timeoutMs) override;
  TReceive Receive(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) override;
  // What is decrypted already, or the next record once it has arrived.
  TReceive Peek(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) override;

 private:
  // Waits for what the last call said it wants; false on time-out.
  bool WaitForWant(int error, int timeoutMs);
  // How a read or peek that failed with rc ends: Timeout when nothing came within timeoutMs,
  // Closed at the end of the stream, nothing when it may be tried again. Raises on errors.
  std::optional<TReceive> FailedRead(int rc, int timeoutMs);

  TBlockingSocket& socket_;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl_{nullptr, ::SSL_free};
};

}  // namespace pellucid
