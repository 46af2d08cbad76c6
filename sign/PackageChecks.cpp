/*
 * Hashes queued packages one at a time on a single worker thread and collects the verdicts. Add
 * queues a check and starts the worker on first use, Work moves checks from waiting_ to done_, and
 * TakeIfSettled empties done_ once nothing waits. mutex_ guards both queues but is released while
 * a file is hashed.
 */
#include "sign/PackageChecks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "sign/Sha256.h"

namespace pellucid {

TPackageChecks::~TPackageChecks() {
  {
    // Setting stop_ under the lock keeps the worker from missing it between testing its condition
    // and going to sleep. The join must come after the unlock, as Work needs the mutex to leave.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void TPackageChecks::Add(std::size_t index, std::filesystem::path package, std::string listedHash) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back({index, std::move(package), std::move(listedHash)});
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  }
  changed_.notify_all();
}

bool TPackageChecks::Holds(std::size_t index) const {
  std::lock_guard lock(mutex_);
  const auto at = [index](const TCheck& check) { return check.Index == index; };
  return std::any_of(waiting_.begin(), waiting_.end(), at) ||
         std::any_of(done_.begin(), done_.end(), at);
}

std::optional<std::vector<TPackageChecks::TCheck>> TPackageChecks::TakeIfSettled() {
  const std::lock_guard lock(mutex_);
  if (!waiting_.empty()) return std::nullopt;
  // With nothing new since the last call this is an empty list, not nullopt.
  return std::exchange(done_, {});
}

void TPackageChecks::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    // The check stays at the front while it is hashed, so Holds and TakeIfSettled still count it.
    // Add only appends, so the front is the same check after relocking.
    const std::filesystem::path package = waiting_.front().Package;
    const std::string listed = waiting_.front().ListedHash;
    lock.unlock();
    const std::optional<std::string> hash = Sha256FileHex(package, &stop_);
    lock.lock();
    if (stop_) return;
    TCheck check = std::move(waiting_.front());
    waiting_.pop_front();
    check.Matches = hash && SameSha256(listed, *hash);
    done_.push_back(std::move(check));
    changed_.notify_all();
  }
}

}  // namespace pellucid
