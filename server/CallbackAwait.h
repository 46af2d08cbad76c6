#pragma once
// A coroutine on an event loop waits for a result that another thread hands to a callback
// (the report store's writer), without blocking its loop meanwhile. Boost 1.74's
// awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace pellucid::server {

// Calls start with a callback to be called once, from any thread; the coroutine goes on with
// its value on its own executor.
template <typename T>
boost::asio::awaitable<T> AwaitCallback(std::function<void(std::function<void(T)>)> start) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      [executor, &start](auto handler) {
        // The handler moves only; the callback is copied into a std::function.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([executor, shared](T value) {
          boost::asio::post(executor, [shared, value = std::move(value)]() mutable {
            (*shared)(std::move(value));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace pellucid::server
