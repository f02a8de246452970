// Racing two awaitables: the first to end decides, the other is cancelled and awaited.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/async/task.hpp"

namespace pelto::async {

// Runs a and b side by side on the caller's executor. Whichever ends first, normally or not,
// has the other cancelled (terminal cancellation through its slot), and the race returns only
// once both have ended, so the loser is never left running. The result is a's when a finished
// normally, even if b ended first: a result that is already there is never thrown away. Else
// it is b's when b finished normally; else the exception of the one that ended first is
// rethrown, so a cancelled caller sees operation_aborted. Cancelling the caller cancels both.
template <class A, class B>
Task<std::variant<TaskValue<A>, TaskValue<B>>> race(Task<A> a, Task<B> b) {
  using Result = std::variant<TaskValue<A>, TaskValue<B>>;
  // Every temporary stays out of the co_await expressions (see the g++ 12 note in task.hpp).
  auto ex = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(ex, detail::boxed(std::move(a)), asio::deferred);
  auto second = asio::co_spawn(ex, detail::boxed(std::move(b)), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e0, r0, e1, r1] = co_await std::move(wait);
  if (!e0) co_return Result(std::in_place_index<0>, std::move(*r0));
  if (!e1) co_return Result(std::in_place_index<1>, std::move(*r1));
  std::rethrow_exception(order[0] == 0 ? e0 : e1);
}

namespace detail {

// op raced against `stop`, a wait whose end means op is no longer wanted; `Stopped` when stop
// won and op did not finish normally.
template <class Stopped, class T>
Task<std::expected<T, Stopped>> unless_stopped(Task<T> op, Task<void> stop) {
  auto raced = race(std::move(op), std::move(stop));
  auto r = co_await std::move(raced);
  if (r.index() == 1) co_return std::unexpected(Stopped{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Stopped>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace detail

}  // namespace pelto::async
