#pragma once
// POST /report on the HTTP listener: the body read as a report, refused with a clear status or
// committed to the store, and only then acknowledged. One address may send so many reports a
// second, enough for a fleet behind one proxy at market open (a desk sends one a run); beyond
// that it is told to come back later.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
  // One report's body from address: refused, or committed and then acknowledged.
  TTaken Take(const std::string& body, const std::string& address);

  // The whole reply to a request for /report or /status from address.
  std::string ReplyTo(const THttpRequest& request, const std::string& address);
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
