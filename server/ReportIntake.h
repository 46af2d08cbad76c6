#pragma once
// POST /report on the HTTP listener: the body read as a report, refused with a clear status or
// committed to the store, and only then acknowledged; the connection's loop serves others while
// the commit is under way. One address may send so many reports a second, enough for a fleet
// behind one proxy at market open (a desk sends one a run); beyond that it is told to come back
// later. Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "server/MetricsHttp.h"
#include "server/ReportMetrics.h"
#include "server/ReportStore.h"

namespace pellucid::server {

class TReportIntake {
 public:
  // A burst of kBurst reports from one address, then kPerSecond a second.
  static constexpr double kPerSecond = 100;
  static constexpr double kBurst = 1000;

  // listFile is the published update.txt, whose rollout the status page shows.
  TReportIntake(TReportStore& store, std::filesystem::path listFile)
      : store_(store), listFile_(std::move(listFile)) {}

  struct TTaken {
    int Status = 0;  // as HTTP gives it: 201 stored, 200 already stored, 4xx refused, 503
    std::string Text;
  };
  using TTakenDone = std::function<void(TTaken)>;
  // One report's body from address: refused at once, or committed and then acknowledged. done
  // runs once, on this thread when refused, on the store's writer after the commit otherwise.
  void Take(const std::string& body, const std::string& address, TTakenDone done);
  // Take on a coroutine's loop, which serves others until the answer comes.
  boost::asio::awaitable<TTaken> Take(std::string body, std::string address);

  // The whole reply to a request for /report or /status from address.
  boost::asio::awaitable<std::string> ReplyTo(THttpRequest request, std::string address);
  // The reports' metrics (ReportMetrics.h).
  std::string Exposition();

 private:
  using Clock = std::chrono::steady_clock;
  struct TBucket {
    double Tokens = kBurst;
    Clock::time_point Filled{};
  };
  // False when address has sent more than its share.
  bool Admit(const std::string& address);

  std::string StatusReply(const THttpRequest& request);

  TReportStore& store_;
  const std::filesystem::path listFile_;
  std::array<std::atomic<std::uint64_t>, kReportOutcomes.size()> stored_{};
  std::mutex mutex_;
  std::map<std::string, TBucket> buckets_;
};

}  // namespace pellucid::server
