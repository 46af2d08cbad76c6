#pragma once
// One package over the HTTP exchange: a HEAD for its full size, then a ranged GET from the
// end of the file on disk. Blocking; it runs on the transport's worker thread and sees a stop
// request within 100 ms.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "transport/Transport.h"

namespace pellucid {

struct TRoute;
struct TRequestUrl;

struct THttpSettings {
  std::string Proxy{};             // a proxy URL, "none", or empty for the proxy variables
  std::filesystem::path CaFile{};  // trusted besides the system store; empty for none
  int HeaderTimeoutMs = 60000;     // longest wait for one byte of a reply header
  int BodyStallTimeoutMs = 60000;  // longest wait for a body block
  std::int64_t MaxRate = 0;        // bytes per second of a package's body; 0 for no cap
};

class THttpTransfer {
 public:
  struct TReports {
    std::function<void(std::int64_t done, std::int64_t total)> Progress;
    std::function<void(TFetchNotice)> Notice;
  };

  THttpTransfer(const THttpSettings& settings, const std::atomic<bool>& stop, TReports reports);

  TPackageFetched Run(const TPackageFetch& fetch);

 private:
  struct TExchange;
  std::string Transfer(const TPackageFetch& fetch, TExchange& exchange);
  // The full size a plain 200 reply to HEAD announces.
  std::optional<std::int64_t> HeadFullSize(const TRoute& route, const TRequestUrl& url,
                                           TExchange& exchange);
  bool KeepWaiting() const { return !stop_.load(std::memory_order_relaxed); }

  const THttpSettings& settings_;
  const std::atomic<bool>& stop_;
  TReports reports_;
};

}  // namespace pellucid
