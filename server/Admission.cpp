#include "server/Admission.h"

namespace pellucid::server {

TAdmission::TAdmission(std::size_t maxClients, std::size_t maxPerAddress)
    : maxClients_(maxClients), maxPerAddress_(maxPerAddress) {}

TAdmission::TDecision TAdmission::Admit(std::uint64_t id, const std::string& address) {
  const std::lock_guard lock(mutex_);
  TDecision decision;
  std::size_t& fromAddress = perAddress_[address];
  if (maxPerAddress_ > 0 && fromAddress >= maxPerAddress_) {
    if (fromAddress == 0) perAddress_.erase(address);
    decision.Refusal = TRefusal::TooManyFromAddress;
    return decision;
  }
  // Connections already chosen to make room are on their way out and hold no place.
  if (entries_.size() - evicted_ >= maxClients_) {
    if (quiet_.empty()) {
      if (fromAddress == 0) perAddress_.erase(address);
      decision.Refusal = TRefusal::ServerFull;
      return decision;
    }
    decision.Evict = quiet_.front();
    quiet_.pop_front();
    TEntry& victim = entries_.at(decision.Evict);
    victim.Quiet = false;
    victim.Evicted = true;
    ++evicted_;
  }
  ++fromAddress;
  entries_[id].Address = address;
  decision.Admitted = true;
  return decision;
}

void TAdmission::Quiet(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.Quiet || it->second.Evicted) return;
  it->second.Quiet = true;
  it->second.QuietAt = quiet_.insert(quiet_.end(), id);
}

bool TAdmission::Active(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.Evicted) return false;
  if (it->second.Quiet) {
    quiet_.erase(it->second.QuietAt);
    it->second.Quiet = false;
  }
  return true;
}

void TAdmission::Leave(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.Quiet) quiet_.erase(it->second.QuietAt);
  if (it->second.Evicted) --evicted_;
  const auto address = perAddress_.find(it->second.Address);
  if (--address->second == 0) perAddress_.erase(address);
  entries_.erase(it);
}

std::size_t TAdmission::Connections() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pellucid::server
