#include "common/async/runtime.hpp"

#include <gtest/gtest.h>

#include "common/async/async_test_support.hpp"
#include "common/async/notify.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, BlockOnRethrowsAndRefusesRuntimeThreads) {
  auto failing = []() -> Task<void> {
    co_await yield();
    throw std::invalid_argument("nope");
  };
  EXPECT_THROW(rt.block_on(failing()), std::invalid_argument);
  bool refused = rt.block_on(co([&]() -> Task<bool> {
    try {
      rt.block_on(yield());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }));
  EXPECT_TRUE(refused);
  EXPECT_EQ(rt.thread_count(), 4u);
  EXPECT_GE(Runtime().thread_count(), 2u);
}

TEST(RuntimeTest, StopAbandonsPendingWork) {
  Runtime rt(2);
  Notify never;
  auto h = spawn(rt.executor(), never.notified(), "parked");
  ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  rt.stop();
  EXPECT_THROW(rt.block_on(yield()), std::logic_error);
  EXPECT_FALSE(h.finished());
}

}  // namespace
}  // namespace pelto::async::testing
