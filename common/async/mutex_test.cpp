#include "common/async/mutex.hpp"

#include <gtest/gtest.h>

#include "common/async/async_test_support.hpp"
#include "common/async/deadline.hpp"
#include "common/async/notify.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, MutexGrantsInFifoOrder) {
  AsyncMutex m;
  constexpr int kWaiters = 24;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};

  auto guard = m.try_lock();
  ASSERT_TRUE(guard);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn(rt.executor(), co([&, i]() -> Task<void> {
                            auto g = co_await m.lock();
                            if (inside.fetch_add(1) != 0) overlap = true;
                            {
                              std::lock_guard lock(order_mutex);
                              order.push_back(i);
                            }
                            co_await yield();  // held across a suspension
                            inside.fetch_sub(1);
                          }),
                          "waiter"));
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(m.try_lock());
  guard.reset();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(m.try_lock());
}

TEST_F(AsyncTest, MutexExcludesAcrossSuspensionsUnderContention) {
  AsyncMutex m;
  long shared = 0;  // guarded by m only
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(rt.executor(), co([&]() -> Task<void> {
                            for (int i = 0; i < kRounds; ++i) {
                              auto g = co_await m.lock();
                              long seen = shared;
                              co_await yield();
                              shared = seen + 1;
                            }
                          }),
                          "contender"));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(10s));
  EXPECT_EQ(shared, kTasks * kRounds);
}

TEST_F(AsyncTest, CancelledLockWaiterLeavesQueue) {
  AsyncMutex m;
  auto guard = m.try_lock();
  ASSERT_TRUE(guard);

  // One waiter is cancelled through its task handle, one by a deadline. The timed one queues
  // last: its deadline may pass before a loaded machine has queued anything after it.
  std::atomic<bool> cancelled_got_lock{false};
  auto cancelled = spawn(rt.executor(), co([&]() -> Task<void> {
                           auto g = co_await m.lock();
                           cancelled_got_lock = true;
                         }),
                         "cancelled");
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  std::atomic<bool> next_got_lock{false};
  auto next = spawn(rt.executor(), co([&]() -> Task<void> {
                      auto g = co_await m.lock();
                      next_got_lock = true;
                    }),
                    "next");
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  auto timed = spawn(rt.executor(), co([&]() -> Task<void> {
                       auto op = with_deadline(m.lock(), 20ms);
                       auto r = co_await std::move(op);
                       EXPECT_FALSE(r.has_value());
                     }),
                     "timed");
  ASSERT_TRUE(timed.wait_for(5s));
  EXPECT_EQ(m.waiting(), 2u);

  cancelled.cancel();
  ASSERT_TRUE(cancelled.wait_for(5s));
  EXPECT_EQ(m.waiting(), 1u);
  EXPECT_FALSE(next_got_lock);

  guard.reset();
  ASSERT_TRUE(next.wait_for(5s));
  EXPECT_TRUE(next_got_lock);
  EXPECT_FALSE(cancelled_got_lock);
  EXPECT_TRUE(m.try_lock());
}

// Hand-offs racing waiters' deadlines: a lock handed to a waiter that is cancelled at the same
// moment must pass on, never be left held by nobody.
TEST_F(AsyncTest, MutexHandOffSurvivesRacingDeadlines) {
  AsyncMutex m;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(rt.executor(), co([&]() -> Task<void> {
                            for (int i = 0; i < 200; ++i) {
                              auto op = with_deadline(m.lock(), 30us);
                              auto r = co_await std::move(op);
                              if (r) co_await yield();
                            }
                          }),
                          "racer"));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(10s));
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_TRUE(m.try_lock());
}

TEST_F(AsyncTest, GuardMoveAndEarlyUnlock) {
  AsyncMutex m;
  rt.block_on(co([&]() -> Task<void> {
    auto g = co_await m.lock();
    AsyncMutex::Guard moved = std::move(g);
    EXPECT_FALSE(g.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(m.try_lock());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    auto again = m.try_lock();
    EXPECT_TRUE(again);
  }));
}

TEST_F(AsyncTest, DestroyedPrimitivesReleaseTheirWaiters) {
  auto notify = std::make_unique<Notify>();
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->try_lock();
  std::atomic<int> aborted{0};
  auto expect_abort = [&](Task<void> wait) -> Task<void> {
    try {
      co_await std::move(wait);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) ++aborted;
    }
  };
  auto a = spawn(rt.executor(), expect_abort(notify->notified()), "notify");
  auto lock_then_drop = [](AsyncMutex& m) -> Task<void> { auto g = co_await m.lock(); };
  auto b = spawn(rt.executor(), expect_abort(lock_then_drop(*mutex)), "mutex");
  ASSERT_TRUE(eventually([&] { return notify->waiting() == 1 && mutex->waiting() == 1; }));
  notify.reset();
  mutex.reset();
  ASSERT_TRUE(a.wait_for(5s));
  ASSERT_TRUE(b.wait_for(5s));
  EXPECT_EQ(aborted, 2);
  held.reset();  // a guard may outlive its mutex
}

}  // namespace
}  // namespace pelto::async::testing
