#include "patch/Workers.h"

#include <algorithm>

namespace pellucid {

TWorkers::TWorkers(unsigned threads) {
  Threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      Threads.emplace_back([this] { Work(); });
    } catch (...) {
      break;  // fewer threads, or none: the caller runs the jobs then
    }
  }
}

TWorkers::~TWorkers() {
  {
    const std::lock_guard<std::mutex> hold(Lock);
    Stopping = true;
  }
  Ready.notify_all();
  for (std::thread& thread : Threads) thread.join();
}

unsigned TWorkers::ReaderThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1;
}

void TWorkers::Add(std::function<void()> job) {
  {
    const std::lock_guard<std::mutex> hold(Lock);
    Jobs.push_back(std::move(job));
  }
  Ready.notify_one();
}

// Every job queued is run before the threads stop.
void TWorkers::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(Lock);
      Ready.wait(hold, [this] { return Stopping || !Jobs.empty(); });
      if (Jobs.empty()) return;
      job = std::move(Jobs.front());
      Jobs.pop_front();
    }
    job();
  }
}

}  // namespace pellucid
