#pragma once
// What the server counts for a Prometheus scrape, and its text exposition (format 0.0.4).
// The worker threads of every connection count at once: each count is one atomic add, with no
// lock on the path of a transfer.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/Reasons.h"

namespace pellucid::server {

// How a file transfer that had begun ended.
enum class TFileOutcome : unsigned char { Complete, ClosedByClient, Failed };

class TServerMetrics {
 public:
  // Upper bounds of the transfer duration buckets in seconds: from a small file on a LAN to a
  // large package over a slow line.
  static constexpr std::array<double, 14> kDurationBounds = {
      0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

  // The start time is now.
  TServerMetrics();

  void Accepted() { Add(accepted_); }
  void Refused(TRefusal reason) { Add(refused_[static_cast<std::size_t>(reason)]); }
  void Dropped(TDrop reason) { Add(dropped_[static_cast<std::size_t>(reason)]); }
  void ListRequested() { Add(lists_); }
  void Sent(std::size_t bytes) { Add(sentBytes_, bytes); }
  // A complete transfer's time goes into the duration histogram.
  void FileEnded(TFileOutcome outcome, std::chrono::steady_clock::duration took);

  // The exposition of every metric, given the connections open now.
  std::string Exposition(std::size_t openConnections) const;

 private:
  using TCounter = std::atomic<std::uint64_t>;
  static void Add(TCounter& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  const double startTime_;
  TCounter accepted_{};
  std::array<TCounter, kRefusalTexts.size()> refused_{};
  std::array<TCounter, kDropTexts.size()> dropped_{};
  TCounter lists_{};
  std::array<TCounter, 3> files_{};
  TCounter sentBytes_{};
  // Per bucket, not cumulative (the exposition adds them up); the last one is above every bound.
  std::array<TCounter, kDurationBounds.size() + 1> durations_{};
  TCounter durationNanoseconds_{};
};

// A label value as the text format writes it between double quotes.
std::string EscapeLabelValue(std::string_view value);

}  // namespace pellucid::server
