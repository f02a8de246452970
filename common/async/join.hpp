// Joining tasks: every one runs to its end, side by side.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/task.hpp"

namespace pelto::async {

// Runs every task side by side on the caller's executor and waits for all of them; the values
// come back in the tasks' order. Once all have ended, the first exception in the tasks' order
// is rethrown. Cancelling the caller cancels every task still running.
template <class T>
Task<std::vector<TaskValue<T>>> join_all(std::vector<Task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, detail::boxed(std::declval<Task<T>>()), asio::deferred));
  std::vector<Op> ops;
  for (auto& t : tasks)
    ops.push_back(asio::co_spawn(ex, detail::boxed(std::move(t)), asio::deferred));
  std::vector<TaskValue<T>> out;
  if (ops.empty()) co_return out;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors, values] = co_await std::move(wait);
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::move(*v));
  co_return out;
}

}  // namespace pelto::async
