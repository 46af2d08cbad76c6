#include "wiring/TransportChoice.h"

#include "http/HttpTransport.h"
#include "tcp/TcpTransport.h"

namespace pellucid {

std::unique_ptr<TTransport> MakeTransport(const TTransportConfig& config) {
  switch (config.DownLoadType) {
    case 1:
      return std::make_unique<THttpTransport>(
          config.ListUrl, THttpSettings{.Proxy = config.Proxy,
                                        .CaFile = config.CaFile,
                                        .HeaderTimeoutMs = config.HeaderTimeoutMs,
                                        .BodyStallTimeoutMs = config.BodyStallTimeoutMs,
                                        .MaxRate = config.MaxRate,
                                        .KeepAlive = config.KeepAlive});
    case 2:
    case 3:
      return std::make_unique<TTcpTransport>(
          config.TcpAddr, config.TcpPort, config.DownloadDir, config.MaxRate,
          TTcpTimeouts{.ReplyMs = config.HeaderTimeoutMs, .StallMs = config.BodyStallTimeoutMs});
    default:
      return nullptr;
  }
}

}  // namespace pellucid
