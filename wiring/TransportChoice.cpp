#include "wiring/TransportChoice.h"

#include "http/HttpTransport.h"
#include "tcp/TcpTransport.h"

namespace pellucid {

std::unique_ptr<TTransport> MakeTransport(const TTransportConfig& config) {
  if (const auto* tcp = std::get_if<TTcpRoute>(&config.Route)) {
    return std::make_unique<TTcpTransport>(
        tcp->Addr, tcp->Port, config.DownloadDir, config.MaxRate,
        TTcpTimeouts{.ReplyMs = config.HeaderTimeoutMs, .StallMs = config.BodyStallTimeoutMs});
  }
  const auto& http = std::get<THttpRoute>(config.Route);
  return std::make_unique<THttpTransport>(
      http.ListUrl, THttpSettings{.Proxy = http.Proxy,
                                  .CaFile = http.CaFile,
                                  .HeaderTimeoutMs = config.HeaderTimeoutMs,
                                  .BodyStallTimeoutMs = config.BodyStallTimeoutMs,
                                  .MaxRate = config.MaxRate,
                                  .KeepAlive = http.KeepAlive});
}

}  // namespace pellucid
