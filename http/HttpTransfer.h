#pragma once
// One package over the HTTP exchange: a HEAD for its full size, then a ranged GET from the
// end of the file on disk. Blocking; it runs on the transport's worker thread and sees a stop
// request within 100 ms.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "toolkit/RateCap.h"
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
  // The HEAD and GET of a package, and the packages one after another, share a connection
  // while the server keeps it open; otherwise each request has a connection of its own.
  bool KeepAlive = false;
};

class TConnection;

// The cap held over the sum of every body under way at once, shared by their threads.
class TSharedRatePacer {
 public:
  explicit TSharedRatePacer(std::int64_t bytesPerSecond);

  std::int64_t Allowed(std::int64_t wanted, TRatePacer::TClock::time_point now);
  void Took(std::int64_t bytes);
  std::chrono::nanoseconds UntilDue(std::int64_t bytes, TRatePacer::TClock::time_point now);

 private:
  std::mutex mutex_;
  TRatePacer pacer_;
};

// The connection an exchange left open for the next one along the same route.
struct TKeptConnection {
  TKeptConnection();
  ~TKeptConnection();
  TKeptConnection(TKeptConnection&&) noexcept;
  TKeptConnection& operator=(TKeptConnection&&) noexcept;

  std::unique_ptr<TConnection> Connection;
  std::string Route;  // the route it was opened along
};

class THttpTransfer {
 public:
  struct TReports {
    std::function<void(std::int64_t done, std::int64_t total)> Progress;
    std::function<void(TFetchNotice)> Notice;
  };

  // kept carries a connection from one package to the next; null when connections are not
  // kept. sharedPacer holds the bodies of a fetch with OneRequest to a cap over several in
  // flight; each other body is held to the cap on its own.
  THttpTransfer(const THttpSettings& settings, const std::atomic<bool>& stop, TReports reports,
                TKeptConnection* kept = nullptr, TSharedRatePacer* sharedPacer = nullptr);
  ~THttpTransfer();
  THttpTransfer(const THttpTransfer&) = delete;
  THttpTransfer& operator=(const THttpTransfer&) = delete;

  TPackageFetched Run(const TPackageFetch& fetch);

  // A small file fetched whole by GET on a connection of its own: the list and its signature.
  struct TTextReply {
    int Status = 0;  // of the reply; 0 when none arrived
    std::string Reason;
    std::string Body;
    std::string Failure;  // why no whole reply arrived; an error status is a reply
    std::string RetryAfter;
    bool Stopped = false;
  };
  TTextReply FetchText(const std::string& url, std::size_t maxBytes);

 private:
  struct TExchange;
  struct TAsked;
  std::string Transfer(const TPackageFetch& fetch, TExchange& exchange);
  // The full size a plain 200 reply to HEAD announces.
  std::optional<std::int64_t> HeadFullSize(const TRoute& route, const TRequestUrl& url,
                                           bool ownConnection, TExchange& exchange);
  // A connection along route: the kept one when it goes there, else a new one.
  std::unique_ptr<TConnection> Open(const TRoute& route, bool ownConnection, bool& reused);
  // Leaves connection open for the next exchange, when connections are kept.
  void Keep(const TRoute& route, std::unique_ptr<TConnection> connection);
  bool KeepWaiting() const { return !stop_.load(std::memory_order_relaxed); }

  const THttpSettings& settings_;
  const std::atomic<bool>& stop_;
  TReports reports_;
  TKeptConnection* kept_;
  TSharedRatePacer* sharedPacer_;
  // Left open by the HEAD for the GET of the same package.
  std::unique_ptr<TConnection> fromHead_;
};

}  // namespace pellucid
