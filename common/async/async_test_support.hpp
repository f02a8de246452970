#pragma once
// Shared by the async primitives' tests: keeping a coroutine lambda's captures alive, a yield,
// and a runtime per test.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "tests/support/eventually.hpp"

namespace pelto::async::testing {

using namespace std::chrono_literals;
using pelto::test::eventually;

// Keeps a coroutine lambda's closure (and so its captures) alive in the coroutine frame.
template <class F>
std::invoke_result_t<F&> co(F f) {
  co_return co_await f();
}

inline Task<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  auto op = asio::post(ex, asio::use_awaitable);
  co_await std::move(op);
}

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

}  // namespace pelto::async::testing
