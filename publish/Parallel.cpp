#include "publish/Parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace pellucid {

unsigned ThreadCount(unsigned threads) {
  if (threads > 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

void ForEachIndex(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task) {
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  const std::size_t helpers = std::min<std::size_t>(ThreadCount(threads), count);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < helpers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

TMemoryBudget::TShare::TShare(TMemoryBudget& budget, std::uint64_t bytes)
    : Budget(budget), Bytes(std::min(bytes, budget.Total)) {
  std::unique_lock<std::mutex> hold(Budget.Lock);
  Budget.Freed.wait(hold, [&] { return Budget.Used + Bytes <= Budget.Total; });
  Budget.Used += Bytes;
}

TMemoryBudget::TShare::~TShare() {
  {
    const std::lock_guard<std::mutex> hold(Budget.Lock);
    Budget.Used -= Bytes;
  }
  Budget.Freed.notify_all();
}

std::uint64_t DefaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  constexpr std::uint64_t kFallback = std::uint64_t{2} << 30;
  if (pages <= 0 || pageSize <= 0) return kFallback;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

}  // namespace pellucid
