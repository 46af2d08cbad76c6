#include "http/Connection.h"

#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "http/HeaderLines.h"
#include "http/HttpHeaderReader.h"
#include "toolkit/UrlText.h"

namespace pellucid {

namespace {

constexpr int kProxyAuthenticationRequired = 407;

std::string BasicCredentials(const TProxy& proxy) {
  const std::string plain = proxy.User + ":" + proxy.Password;
  // Base64 makes 4 characters of every started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9, of which length counts 8.
  std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
  const int length =
      ::EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size()));
  return "Proxy-Authorization: Basic " +
         std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length)) +
         "\r\n";
}

std::string ProxyCredentials(const TRoute& route) {
  return route.Proxy && !route.Proxy->User.empty() ? BasicCredentials(*route.Proxy) : "";
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

TConnection::TConnection(const TRoute& route, const std::filesystem::path& caFile, int timeoutMs,
                         std::function<bool()> keepWaiting, const TDeadline& deadline) {
  socket_.Connect(route.Proxy ? route.Proxy->Endpoint : route.Server, timeoutMs, deadline);
  if (!route.Tls) return;
  if (route.Proxy) OpenTunnel(route, WaitWithin(timeoutMs, deadline), std::move(keepWaiting));
  tls_ = std::make_unique<TTlsStream>(socket_, route.Server.Name, caFile, timeoutMs, deadline);
}

void TConnection::OpenTunnel(const TRoute& route, int timeoutMs,
                             std::function<bool()> keepWaiting) {
  const std::string target = EndpointText(route.Server);
  socket_.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                      ProxyCredentials(route) + "\r\n",
                  timeoutMs);
  const std::string proxyName = EndpointText(route.Proxy->Endpoint);
  std::string statusLine;
  std::size_t total = 0;
  // Takes no byte past the reply's blank line, so whatever follows is left in socket_ for TLS.
  THeaderLines lines(socket_, timeoutMs, std::move(keepWaiting));
  for (;;) {
    const std::string line = lines.Next();
    if (line.empty() && lines.Stopped()) throw TSocketError(proxyName + ": CONNECT stopped");
    if (line.empty()) throw TSocketError(proxyName + ": CONNECT reply ended early");
    total += line.size();
    // THeaderLines limits a single line; this limits their sum, or a proxy could send short lines
    // without end.
    if (total > kMaxHeaderBytes) throw TSocketError(proxyName + ": CONNECT reply too long");
    if (statusLine.empty()) statusLine = WithoutLineEnd(line);
    if (ClassifyHeaderLine(line).Field == THeaderField::End) break;
  }
  const std::optional<int> status = ParseStatusLine(statusLine);
  // Integer division accepts the whole 2xx class: 204 / 100 is 2, while 407 / 100 is 4 and raises.
  if (!status || *status / 100 != 2) {
    throw TRouteRefused(TRouteRefused::TKind::Proxy,
                        proxyName + ": CONNECT " + target + ": " + statusLine);
  }
}

void TConnection::SendAll(std::string_view data, int timeoutMs) {
  if (tls_) {
    tls_->SendAll(data, timeoutMs);
  } else {
    socket_.SendAll(data, timeoutMs);
  }
}

TByteStream::TReceive TConnection::Receive(char* buffer, std::size_t size, int timeoutMs,
                                           std::size_t& received) {
  return tls_ ? tls_->Receive(buffer, size, timeoutMs, received)
              : socket_.Receive(buffer, size, timeoutMs, received);
}

TByteStream::TReceive TConnection::Peek(char* buffer, std::size_t size, int timeoutMs,
                                        std::size_t& received) {
  return tls_ ? tls_->Peek(buffer, size, timeoutMs, received)
              : socket_.Peek(buffer, size, timeoutMs, received);
}

std::string RequestTarget(const TRoute& route, const std::string& host, const std::string& path) {
  return (route.Proxy && !route.Tls ? "http://" + host : std::string()) + "/" + EncodeUrlPath(path);
}

std::string ProxyHeaderLines(const TRoute& route) {
  return route.Tls ? std::string() : ProxyCredentials(route);
}

void CheckProxyReply(const TRoute& route, std::optional<int> status) {
  // Under TLS a 407 read here came through the tunnel, not from the proxy, whose own refusal
  // OpenTunnel has already raised. A missing status never equals 407.
  if (route.Proxy && !route.Tls && status == kProxyAuthenticationRequired) {
    throw TRouteRefused(TRouteRefused::TKind::Proxy, EndpointText(route.Proxy->Endpoint) +
                                                         ": 407 Proxy Authentication Required");
  }
}

}  // namespace pellucid
