#pragma once
// Waiting on two operations at once. Asio's awaitable operators report two failures as
// multiple_exceptions, which hides a cancellation; these helpers rethrow one branch's own
// exception, so a cancelled caller still sees operation_aborted.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "common/async/task.hpp"

namespace pelto::node_runtime::platform {

// The first to finish wins and the other is cancelled and awaited. A branch that finished
// normally is never lost to the other's failure.
template <class A, class B>
pelto::async::Task<std::variant<A, B>> first_of(pelto::async::Task<A> a, pelto::async::Task<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(ex, std::move(a), asio::deferred);
  auto second = asio::co_spawn(ex, std::move(b), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e0, r0, e1, r1] = co_await std::move(wait);
  const bool a_first = order[0] == 0;
  if (a_first && !e0) co_return std::variant<A, B>(std::in_place_index<0>, std::move(r0));
  if (!a_first && !e1) co_return std::variant<A, B>(std::in_place_index<1>, std::move(r1));
  if (!e0) co_return std::variant<A, B>(std::in_place_index<0>, std::move(r0));
  if (!e1) co_return std::variant<A, B>(std::in_place_index<1>, std::move(r1));
  std::rethrow_exception(a_first ? e0 : e1);
}

// Runs all three to their end; the first exception (in argument order) is rethrown.
inline pelto::async::Task<void> all_of(pelto::async::Task<void> a, pelto::async::Task<void> b,
                                       pelto::async::Task<void> c) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(ex, std::move(a), asio::deferred);
  auto second = asio::co_spawn(ex, std::move(b), asio::deferred);
  auto third = asio::co_spawn(ex, std::move(c), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second),
                                                       std::move(third));
  auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, e0, e1, e2] = co_await std::move(wait);
  (void)order;
  for (const auto& e : {e0, e1, e2}) {
    if (e) std::rethrow_exception(e);
  }
}

// A void operation as one that yields an empty value, for first_of.
inline pelto::async::Task<std::monostate> as_value(pelto::async::Task<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}

}  // namespace pelto::node_runtime::platform
