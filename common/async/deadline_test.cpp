#include "common/async/deadline.hpp"

#include <gtest/gtest.h>

#include "common/async/async_test_support.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, WithDeadlineCancelsSlowOp) {
  std::atomic<bool> observed{false};
  auto slow = [&]() -> Task<int> {
    try {
      auto sleep = sleep_for(10s);
      co_await std::move(sleep);
    } catch (const boost::system::system_error& e) {
      observed = e.code() == asio::error::operation_aborted;
      throw;
    }
    co_return 1;
  };
  auto r = rt.block_on(with_deadline(slow(), 10ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(observed);
}

TEST_F(AsyncTest, WithDeadlineSuccessVoidAndErrors) {
  auto quick = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(rt.block_on(with_deadline(quick(), 5s)), 42);

  auto nothing = []() -> Task<void> {
    auto sleep = sleep_for(1ms);
    co_await std::move(sleep);
  };
  EXPECT_TRUE(rt.block_on(with_deadline(nothing(), 5s)).has_value());
  auto stuck = []() -> Task<void> {
    auto sleep = sleep_for(10s);
    co_await std::move(sleep);
  };
  EXPECT_FALSE(rt.block_on(with_deadline(stuck(), 5ms)).has_value());

  auto failing = []() -> Task<int> {
    throw std::runtime_error("bad");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(with_deadline(failing(), 5s)), std::runtime_error);

  // An op that finishes anyway after the deadline keeps its result.
  auto stubborn = []() -> Task<int> {
    try {
      auto sleep = sleep_for(10s);
      co_await std::move(sleep);
    } catch (...) {
    }
    co_return 7;
  };
  EXPECT_EQ(rt.block_on(with_deadline(stubborn(), 5ms)), 7);
}

}  // namespace
}  // namespace pelto::async::testing
