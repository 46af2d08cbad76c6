#pragma once
// Work run on a thread of its own while the caller goes on. The future's get() returns its
// result or throws what it threw, and the future waits for the thread when destroyed, so no
// thread outlives the call that started it. Where the system gives no thread, the work is
// done at once instead.
#include <future>
#include <system_error>
#include <type_traits>

namespace pellucid {

template <typename TJob>
std::future<std::invoke_result_t<TJob&>> Beside(TJob job) {
  try {
    return std::async(std::launch::async, job);
  } catch (const std::system_error&) {
    std::promise<std::invoke_result_t<TJob&>> done;
    if constexpr (std::is_void_v<std::invoke_result_t<TJob&>>) {
      job();
      done.set_value();
    } else {
      done.set_value(job());
    }
    return done.get_future();
  }
}

}  // namespace pellucid
