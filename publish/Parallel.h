#pragma once
// Work spread over threads: every index of a range runs once, on one of the threads, and
// whatever order they finish in, the caller sees the outcome of the lowest index that failed.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace pellucid {

// One thread per core when threads is 0.
unsigned ThreadCount(unsigned threads);

// Runs task(i) for every i below count on up to threads threads; rethrows the exception of the
// lowest index that threw, once every task has ended.
void ForEachIndex(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task);

// Bytes that tasks running at once may hold between them. A task asking for more than the
// whole budget waits until it runs alone.
class TMemoryBudget {
 public:
  explicit TMemoryBudget(std::uint64_t bytes) : Total(bytes) {}

  class TShare {
   public:
    TShare(TMemoryBudget& budget, std::uint64_t bytes);
    ~TShare();
    TShare(const TShare&) = delete;
    TShare& operator=(const TShare&) = delete;

   private:
    TMemoryBudget& Budget;
    std::uint64_t Bytes;
  };

 private:
  std::mutex Lock;
  std::condition_variable Freed;
  std::uint64_t Total;
  std::uint64_t Used = 0;
};

// Half the machine's memory.
std::uint64_t DefaultMemoryBudget();

}  // namespace pellucid
