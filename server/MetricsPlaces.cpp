#include "server/MetricsPlaces.h"

namespace pellucid::server {

TMetricsPlaces::TMetricsPlaces(std::size_t max, std::size_t maxPerAddress)
    : max_(max), maxPerAddress_(maxPerAddress) {}

bool TMetricsPlaces::Take(const std::string& address) {
  const auto it = perAddress_.find(address);
  if (held_ >= max_ || (it != perAddress_.end() && it->second >= maxPerAddress_) ||
      maxPerAddress_ == 0) {
    return false;
  }
  ++perAddress_[address];
  ++held_;
  return true;
}

void TMetricsPlaces::Give(const std::string& address) {
  const auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  --held_;
  if (--it->second == 0) perAddress_.erase(it);
}

}  // namespace pellucid::server
