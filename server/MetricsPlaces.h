#pragma once
// The connections the metrics endpoint holds at once, and how many of them one address may
// hold: a client that reconnects as soon as it is let go takes its share, never every place,
// so that a scraper from another address still finds one. Used on the metrics loop alone.
#include <cstddef>
#include <string>
#include <unordered_map>

namespace pellucid::server {

class TMetricsPlaces {
 public:
  TMetricsPlaces(std::size_t max, std::size_t maxPerAddress);

  // False when every place, or every place of the address, is held.
  bool Take(const std::string& address);
  void Give(const std::string& address);
  std::size_t Held() const { return held_; }

 private:
  const std::size_t max_;
  const std::size_t maxPerAddress_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::size_t> perAddress_;
};

}  // namespace pellucid::server
