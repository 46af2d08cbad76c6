#pragma once
// One connection of the download's exchange along its route: straight or through an HTTP
// proxy (a CONNECT tunnel for TLS), in the clear or over TLS. The exchange above it stays
// the same; only the request target and the proxy's credentials differ by route.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/BlockingSocket.h"
#include "http/ProxyRoute.h"
#include "http/TlsStream.h"

namespace pellucid {

class TConnection final : public TByteStream {
 public:
  // Raises TSocketError, or TRouteRefused when the proxy refuses the tunnel or the server's
  // certificate is refused. keepWaiting is asked while a proxy's answer to CONNECT is awaited,
  // as for any reply header; false ends the wait with a TSocketError. With a deadline, the
  // look-up of the name, the connect and the TLS handshake end by it.
  TConnection(const TRoute& route, const std::filesystem::path& caFile, int timeoutMs,
              std::function<bool()> keepWaiting, const TDeadline& deadline = {});

  void SendAll(std::string_view data, int timeoutMs) override;
  TReceive Receive(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) override;
  TReceive Peek(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) override;

 private:
  void OpenTunnel(const TRoute& route, int timeoutMs, std::function<bool()> keepWaiting);

  TBlockingSocket socket_;
  std::unique_ptr<TTlsStream> tls_;
};

// What a request line names: the path for the server itself, the whole URL for a proxy
// that carries a plain request; the path percent-encoded where a URL requires it.
std::string RequestTarget(const TRoute& route, const std::string& host, const std::string& path);
// The header lines a plain request through a proxy adds (its Basic credentials), else "".
std::string ProxyHeaderLines(const TRoute& route);
// Raises TRouteRefused when a plain request's reply is the proxy asking for credentials.
void CheckProxyReply(const TRoute& route, std::optional<int> status);

}  // namespace pellucid
