#pragma once
// A few threads for the steps of one call. Each job is run by the next free thread, or at once
// by the caller when the system gave none. A job's handle waits for it when dropped, and the
// workers finish every job and join their threads when destroyed, so no thread outlives the
// call; data a job uses must be declared before the workers and the handle.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace pellucid {

template <typename TResult>
class TJob {
 public:
  TJob() = default;
  explicit TJob(std::future<TResult> result) : Result(std::move(result)) {}
  TJob(TJob&&) noexcept = default;
  TJob& operator=(TJob&& other) noexcept {
    Wait();
    Result = std::move(other.Result);
    return *this;
  }
  ~TJob() { Wait(); }

  bool Started() const { return Result.valid(); }
  // The job's result, or what it threw.
  TResult Get() { return Result.get(); }

 private:
  void Wait() {
    if (Result.valid()) Result.wait();
  }
  std::future<TResult> Result;
};

class TWorkers {
 public:
  explicit TWorkers(unsigned threads);
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // The threads, the caller's not counted.
  unsigned Count() const { return static_cast<unsigned>(Threads.size()); }

  template <typename TFunction>
  TJob<std::invoke_result_t<TFunction&>> Start(TFunction function) {
    using TResult = std::invoke_result_t<TFunction&>;
    auto task = std::make_shared<std::packaged_task<TResult()>>(std::move(function));
    TJob<TResult> job(task->get_future());
    if (Threads.empty()) {
      (*task)();
    } else {
      Add([task] { (*task)(); });
    }
    return job;
  }

  // The threads a reader uses beside its own: the hardware's, four in all at most.
  static unsigned ReaderThreads();

 private:
  void Add(std::function<void()> job);
  void Work();

  std::mutex Lock;
  std::condition_variable Ready;
  std::deque<std::function<void()>> Jobs;
  bool Stopping = false;
  std::vector<std::thread> Threads;
};

}  // namespace pellucid
