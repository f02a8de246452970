#include "common/async/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "common/async/async_test_support.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, NotifyStoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not accumulate
  ASSERT_TRUE(rt.block_on(with_deadline(n.notified(), 5s)).has_value());
  auto second = rt.block_on(with_deadline(n.notified(), 20ms));
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(n.waiting(), 0u);
}

TEST_F(AsyncTest, NotifyWaitersWakesCurrentWaitersOnly) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(rt.executor(), co([&]() -> Task<void> {
                            co_await n.notified();
                            ++woken;
                          }),
                          "waiter"));
  }
  ASSERT_TRUE(eventually([&] { return n.waiting() == 3; }));
  n.notify_waiters();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));
  EXPECT_EQ(woken, 3);
  // No permit was stored for later waiters.
  EXPECT_FALSE(rt.block_on(with_deadline(n.notified(), 20ms)).has_value());
}

// Competing consumers and a producer on another thread in lockstep: every notify_one must
// wake exactly one consumer, or the producer waits forever.
TEST_F(AsyncTest, NotifyLosesNoWakeUpAcrossThreads) {
  Notify ping;
  Notify pong;
  std::atomic<int> consumed{0};
  constexpr int kRounds = 2000;
  std::vector<TaskHandle> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.push_back(spawn(rt.executor(), co([&]() -> Task<void> {
                                for (;;) {
                                  co_await ping.notified();
                                  ++consumed;
                                  pong.notify_one();
                                }
                              }),
                              "consumer"));
  }
  for (int i = 0; i < kRounds; ++i) {
    ping.notify_one();
    auto r = rt.block_on(with_deadline(pong.notified(), 5s));
    ASSERT_TRUE(r.has_value()) << "lost wake-up in round " << i;
  }
  EXPECT_EQ(consumed, kRounds);
  for (auto& c : consumers) c.cancel();
  for (auto& c : consumers) ASSERT_TRUE(c.wait_for(5s));
  EXPECT_EQ(ping.waiting(), 0u);
}

// A waiter whose deadline races the notification must not swallow the permit.
// Resume::Here runs an idle waiter inside the waking call on a runtime thread, and from any
// other thread hands it to the runtime like Resume::Later.
TEST_F(AsyncTest, NotifyHereResumesTheWaiterInsideTheCallOnlyOnTheRuntime) {
  Notify n;
  std::atomic<bool> resumed{false};
  std::atomic<std::thread::id> resumed_on{};
  auto park = [&] {
    resumed = false;
    return spawn(rt.executor(), co([&]() -> Task<void> {
                   co_await n.notified();
                   resumed_on = std::this_thread::get_id();
                   resumed = true;
                 }),
                 "waiter");
  };

  auto waiter = park();
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  const bool inside = rt.block_on(co([&]() -> Task<bool> {
    n.notify_one(Resume::Here);
    co_return resumed.load();
  }));
  EXPECT_TRUE(inside);
  ASSERT_TRUE(waiter.wait_for(5s));

  waiter = park();
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  n.notify_one(Resume::Here);
  ASSERT_TRUE(waiter.wait_for(5s));
  EXPECT_NE(resumed_on.load(), std::this_thread::get_id());
}

TEST_F(AsyncTest, NotifyPermitSurvivesRacingDeadline) {
  Notify n;
  constexpr int kRounds = 300;
  std::counting_semaphore<> go(0);
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      go.acquire();
      n.notify_one();
    }
  });
  bool lost = rt.block_on(co([&]() -> Task<bool> {
    for (int i = 0; i < kRounds; ++i) {
      go.release();
      auto give_up = Clock::now() + 5s;
      for (;;) {
        auto op = with_deadline(n.notified(), 20us);
        auto r = co_await std::move(op);
        if (r.has_value()) break;
        if (Clock::now() > give_up) co_return true;
      }
    }
    co_return false;
  }));
  go.release(kRounds);  // lets the producer finish even if the consumer gave up early
  producer.join();
  EXPECT_FALSE(lost);
}

}  // namespace
}  // namespace pelto::async::testing
