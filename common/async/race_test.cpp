#include "common/async/race.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/async/async_test_support.hpp"
#include "common/async/cancellation_token.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

std::atomic<int> sleepers_started{0};

// Sleeps until cancelled and records that it saw the cancellation before it ended.
Task<int> sleeper(std::atomic<bool>& saw_cancel) {
  ++sleepers_started;
  try {
    auto sleep = sleep_for(10s);
    co_await std::move(sleep);
  } catch (const boost::system::system_error&) {
    saw_cancel = true;
    throw;
  }
  co_return 0;
}

Task<int> value(int v) { co_return v; }

Task<int> failing() {
  co_await yield();
  throw std::runtime_error("bad");
}

// Ignores its cancellation and still finishes with a value.
Task<int> stubborn(int v) {
  try {
    auto sleep = sleep_for(10s);
    co_await std::move(sleep);
  } catch (...) {
  }
  co_return v;
}

TEST_F(AsyncTest, RaceCancelsAndAwaitsTheLoser) {
  std::atomic<bool> saw_cancel{false};
  auto r = rt.block_on(race(value(1), sleeper(saw_cancel)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 1);
  EXPECT_TRUE(saw_cancel);  // already set when the race returned

  saw_cancel = false;
  auto right = rt.block_on(race(sleeper(saw_cancel), value(2)));
  ASSERT_EQ(right.index(), 1u);
  EXPECT_EQ(std::get<1>(right), 2);
  EXPECT_TRUE(saw_cancel);
}

TEST_F(AsyncTest, RaceKeepsAResultThatIsAlreadyThere) {
  // The left branch finished normally after the right one won: its value is not thrown away.
  auto kept = rt.block_on(race(stubborn(7), value(2)));
  ASSERT_EQ(kept.index(), 0u);
  EXPECT_EQ(std::get<0>(kept), 7);
  // A failure never hides a branch that finished normally.
  auto after_failure = rt.block_on(race(failing(), stubborn(3)));
  ASSERT_EQ(after_failure.index(), 1u);
  EXPECT_EQ(std::get<1>(after_failure), 3);
  std::atomic<bool> saw_cancel{false};
  EXPECT_THROW(rt.block_on(race(failing(), sleeper(saw_cancel))), std::runtime_error);
  EXPECT_TRUE(saw_cancel);
}

TEST_F(AsyncTest, RaceOfVoidBranches) {
  auto quick = []() -> Task<void> { co_return; };
  auto slow = []() -> Task<void> {
    auto sleep = sleep_for(10s);
    co_await std::move(sleep);
  };
  auto r = rt.block_on(race(slow(), quick()));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE((std::is_same_v<decltype(r), std::variant<std::monostate, std::monostate>>));
}

TEST_F(AsyncTest, CancelledCallerCancelsBothBranches) {
  std::atomic<bool> left{false};
  std::atomic<bool> right{false};
  std::atomic<bool> aborted{false};
  sleepers_started = 0;
  auto h = spawn(rt.executor(), co([&]() -> Task<void> {
                   try {
                     auto op = race(sleeper(left), sleeper(right));
                     co_await std::move(op);
                   } catch (const boost::system::system_error& e) {
                     aborted = e.code() == asio::error::operation_aborted;
                   }
                 }),
                 "racer");
  ASSERT_TRUE(eventually([] { return sleepers_started == 2; }));
  h.cancel();
  ASSERT_TRUE(h.wait_for(5s));
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(left);
  EXPECT_TRUE(right);
}

}  // namespace
}  // namespace pelto::async::testing
