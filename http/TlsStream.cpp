#include "http/TlsStream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "http/ProxyRoute.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr std::size_t kReadAheadBytes = 256 * 1024;

std::string SslErrorText() {
  const unsigned long error = ::ERR_get_error();
  if (error == 0) return std::strerror(errno);
  char text[256];
  ::ERR_error_string_n(error, text, sizeof text);
  return text;
}

// The socket's file descriptor lives in the BIO's data; reads and writes go through
// SocketCalls() like the plain socket's, with MSG_NOSIGNAL so a closed peer raises no signal.
int FdOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(::BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int size) {
  ::BIO_clear_retry_flags(bio);
  const ssize_t n =
      SocketCalls().Send(FdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    ::BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  ::BIO_clear_retry_flags(bio);
  const ssize_t n = SocketCalls().Recv(FdOf(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    ::BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  ::BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = ::BIO_meth_new(BIO_TYPE_SOURCE_SINK | ::BIO_get_new_index(), "socket calls");
    ::BIO_meth_set_write(m, BioWrite);
    ::BIO_meth_set_read(m, BioRead);
    ::BIO_meth_set_ctrl(m, BioControl);
    ::BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  BIO* bio = ::BIO_new(method);
  if (bio == nullptr) throw TSocketError("TLS: " + SslErrorText());
  ::BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> NewContext(
    const std::string& host, const std::filesystem::path& caFile) {
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(::SSL_CTX_new(::TLS_client_method()),
                                                              ::SSL_CTX_free);
  if (!context) throw TSocketError("TLS: " + SslErrorText());
  ::SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // The exchange checks every body against its length, so a missing close_notify is only
  // the end of the stream.
  ::SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Many records per receive call rather than two calls per record: a system call costs more
  // than the copy it saves.
  ::SSL_CTX_set_read_ahead(context.get(), 1);
  ::SSL_CTX_set_default_read_buffer_len(context.get(), kReadAheadBytes);
  ::SSL_CTX_set_default_verify_paths(context.get());
  if (!caFile.empty() &&
      ::SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
    ::ERR_clear_error();
    throw TRouteRefused(TRouteRefused::TKind::Certificate,
                        host + ": CA file " + Utf8ToGbk(caFile.string()) + " cannot be read");
  }
  return context;
}

bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

TTlsStream::TTlsStream(TBlockingSocket& socket, const std::string& host,
                       const std::filesystem::path& caFile, int timeoutMs,
                       const TDeadline& deadline)
    : socket_(socket), context_(NewContext(host, caFile)) {
  ssl_.reset(::SSL_new(context_.get()));
  if (!ssl_) throw TSocketError("TLS: " + SslErrorText());
  BIO* bio = NewSocketBio(socket.Handle());
  ::SSL_set_bio(ssl_.get(), bio, bio);
  if (IsAddress(host)) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_.get()), host.c_str());
  } else {
    ::SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    ::SSL_set1_host(ssl_.get(), host.c_str());
  }

  for (;;) {
    ::ERR_clear_error();
    const int rc = ::SSL_connect(ssl_.get());
    if (rc == 1) return;
    const int error = ::SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!WaitForWant(error, WaitWithin(timeoutMs, deadline))) {
        throw TSocketError(host + ": TLS handshake timed out");
      }
      continue;
    }
    const long verdict = ::SSL_get_verify_result(ssl_.get());
    if (verdict != X509_V_OK) {
      throw TRouteRefused(TRouteRefused::TKind::Certificate,
                          host + ": " + ::X509_verify_cert_error_string(verdict));
    }
    throw TSocketError(host + ": TLS handshake failed: " + SslErrorText());
  }
}

bool TTlsStream::WaitForWant(int error, int timeoutMs) {
  return socket_.WaitFor(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeoutMs);
}

void TTlsStream::SendAll(std::string_view data, int timeoutMs) {
  while (!data.empty()) {
    ::ERR_clear_error();
    std::size_t written = 0;
    const int rc = ::SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    const int error = ::SSL_get_error(ssl_.get(), rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      throw TSocketError("TLS send: " + SslErrorText());
    }
    if (!WaitForWant(error, timeoutMs)) throw TSocketError("send: timed out");
  }
}

// Takes whatever is already decrypted or readable without waiting, so that a block holds
// many TLS records; waits only while nothing has arrived yet.
TByteStream::TReceive TTlsStream::Receive(char* buffer, std::size_t size, int timeoutMs,
                                          std::size_t& received) {
  received = 0;
  while (received < size) {
    ::ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = ::SSL_read_ex(ssl_.get(), buffer + received, size - received, &n);
    if (rc == 1) {
      received += n;
      continue;
    }
    if (received > 0) break;
    if (const std::optional<TReceive> end = FailedRead(rc, timeoutMs)) return *end;
  }
  return TReceive::Data;
}

TByteStream::TReceive TTlsStream::Peek(char* buffer, std::size_t size, int timeoutMs,
                                       std::size_t& received) {
  received = 0;
  for (;;) {
    ::ERR_clear_error();
    errno = 0;
    const int rc = ::SSL_peek_ex(ssl_.get(), buffer, size, &received);
    if (rc == 1) return TReceive::Data;
    if (const std::optional<TReceive> end = FailedRead(rc, timeoutMs)) return *end;
  }
}

std::optional<TByteStream::TReceive> TTlsStream::FailedRead(int rc, int timeoutMs) {
  const int error = ::SSL_get_error(ssl_.get(), rc);
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return TReceive::Closed;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      if (!WaitForWant(error, timeoutMs)) return TReceive::Timeout;
      return std::nullopt;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return TReceive::Closed;
      throw TSocketError(std::string("TLS recv: ") + std::strerror(errno));
    default:
      throw TSocketError("TLS recv: " + SslErrorText());
  }
}

}  // namespace pellucid
