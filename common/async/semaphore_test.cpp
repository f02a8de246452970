#include "common/async/semaphore.hpp"

#include <gtest/gtest.h>

#include "common/async/async_test_support.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, SemaphoreAdmitsAtMostItsPermitsInArrivalOrder) {
  AsyncSemaphore s(3);
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(*s.try_acquire());
  EXPECT_FALSE(s.try_acquire());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(spawn(rt.executor(), co([&, i]() -> Task<void> {
                            auto permit = co_await s.acquire();
                            std::lock_guard lock(order_mutex);
                            order.push_back(i);
                          }),
                          "waiter"));
    ASSERT_TRUE(eventually([&] { return s.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.pop_back();  // one permit frees the four waiters one after another
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  held.clear();
  EXPECT_EQ(s.available(), 3u);

  // A cancelled waiter takes no permit with it.
  auto all = std::vector<AsyncSemaphore::Permit>{};
  for (int i = 0; i < 3; ++i) all.push_back(*s.try_acquire());
  auto waiter =
      spawn(rt.executor(), co([&]() -> Task<void> { auto p = co_await s.acquire(); }), "cancelled");
  ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
  waiter.cancel();
  ASSERT_TRUE(eventually([&] { return s.waiting() == 0; }));
  all.clear();
  EXPECT_EQ(s.available(), 3u);
}

}  // namespace
}  // namespace pelto::async::testing
