#include "common/async/async.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <semaphore>
#include <sstream>

#include "tests/support/eventually.hpp"

namespace pelto::async {
namespace {

using namespace std::chrono_literals;

using pelto::test::eventually;

// Keeps a coroutine lambda's closure (and so its captures) alive in the coroutine frame.
template <class F>
std::invoke_result_t<F&> co(F f) {
  co_return co_await f();
}

Task<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  auto op = asio::post(ex, asio::use_awaitable);
  co_await std::move(op);
}

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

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

  // One waiter is cancelled by a deadline, one through its task handle.
  auto timed = spawn(rt.executor(), co([&]() -> Task<void> {
                       auto op = with_deadline(m.lock(), 20ms);
                       auto r = co_await std::move(op);
                       EXPECT_FALSE(r.has_value());
                     }),
                     "timed");
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  std::atomic<bool> cancelled_got_lock{false};
  auto cancelled = spawn(rt.executor(), co([&]() -> Task<void> {
                           auto g = co_await m.lock();
                           cancelled_got_lock = true;
                         }),
                         "cancelled");
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  std::atomic<bool> next_got_lock{false};
  auto next = spawn(rt.executor(), co([&]() -> Task<void> {
                      auto g = co_await m.lock();
                      next_got_lock = true;
                    }),
                    "next");
  ASSERT_TRUE(eventually([&] { return m.waiting() == 3; }));

  ASSERT_TRUE(timed.wait_for(5s));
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

TEST_F(AsyncTest, ReplySlotFirstSetWinsAndReachesEveryWaiter) {
  ReplySlot<std::string> slot;
  std::vector<std::optional<std::string>> got(3);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(rt.executor(),
                          co([&, i]() -> Task<void> { got[i] = co_await slot.wait(); }), "waiter"));
  }
  std::thread setter([&] { EXPECT_TRUE(slot.set("first")); });
  setter.join();
  EXPECT_FALSE(slot.set("second"));
  slot.close();  // no effect once set
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));
  for (auto& g : got) EXPECT_EQ(g, "first");
  EXPECT_TRUE(slot.is_set());
  EXPECT_EQ(rt.block_on(slot.wait()), "first");
}

TEST_F(AsyncTest, ReplySlotCloseAndCancelledWait) {
  ReplySlot<int> slot;
  auto copy = slot;  // handles share state
  EXPECT_FALSE(rt.block_on(with_deadline(slot.wait(), 10ms)).has_value());
  auto waiter = spawn(rt.executor(), co([&]() -> Task<void> {
                        auto got = co_await copy.wait();
                        EXPECT_EQ(got, std::nullopt);
                      }),
                      "waiter");
  copy.close();
  ASSERT_TRUE(waiter.wait_for(5s));
  EXPECT_FALSE(slot.set(1));
  EXPECT_FALSE(slot.is_set());
  EXPECT_EQ(rt.block_on(slot.wait()), std::nullopt);
}

TEST_F(AsyncTest, WithDeadlineCancelsSlowOp) {
  std::atomic<bool> observed{false};
  auto slow = [&]() -> Task<int> {
    try {
      co_await sleep_for(10s);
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

  auto nothing = []() -> Task<void> { co_await sleep_for(1ms); };
  EXPECT_TRUE(rt.block_on(with_deadline(nothing(), 5s)).has_value());
  auto stuck = []() -> Task<void> { co_await sleep_for(10s); };
  EXPECT_FALSE(rt.block_on(with_deadline(stuck(), 5ms)).has_value());

  auto failing = []() -> Task<int> {
    throw std::runtime_error("bad");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(with_deadline(failing(), 5s)), std::runtime_error);

  // An op that finishes anyway after the deadline keeps its result.
  auto stubborn = []() -> Task<int> {
    try {
      co_await sleep_for(10s);
    } catch (...) {
    }
    co_return 7;
  };
  EXPECT_EQ(rt.block_on(with_deadline(stubborn(), 5ms)), 7);
}

TEST_F(AsyncTest, RunUntilCancelledFromAnotherThread) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> observed{false};
  auto op = [&]() -> Task<int> {
    started = true;
    try {
      co_await sleep_for(10s);
    } catch (const boost::system::system_error&) {
      observed = true;
      throw;
    }
    co_return 1;
  };
  std::thread canceller([&] {
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    token.cancel();
  });
  auto r = rt.block_on(run_until_cancelled(token, op()));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(observed);
  EXPECT_TRUE(token.is_cancelled());

  // Not started at all once the token has fired; runs normally otherwise.
  started = false;
  EXPECT_FALSE(rt.block_on(run_until_cancelled(token, op())).has_value());
  EXPECT_FALSE(started);
  auto quick = []() -> Task<void> { co_return; };
  EXPECT_TRUE(rt.block_on(run_until_cancelled(CancellationToken(), quick())).has_value());
}

TEST_F(AsyncTest, ChildTokensFollowParent) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  auto waiter = spawn(rt.executor(), grandchild.cancelled(), "grandchild");
  std::thread([&] { parent.cancel(); }).join();
  ASSERT_TRUE(waiter.wait_for(5s));
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());
  EXPECT_TRUE(rt.block_on(with_deadline(child.cancelled(), 5s)).has_value());
}

TEST_F(AsyncTest, TaskHandleCancelJoinAndWait) {
  std::atomic<bool> observed{false};
  auto h = spawn(rt.executor(), co([&]() -> Task<void> {
                   try {
                     co_await sleep_for(10s);
                   } catch (const boost::system::system_error&) {
                     observed = true;
                     throw;
                   }
                 }),
                 "sleeper");
  EXPECT_FALSE(h.finished());
  EXPECT_FALSE(h.wait_for(1ms));
  // A join that is itself cancelled leaves the task running.
  EXPECT_FALSE(rt.block_on(with_deadline(h.join(), 5ms)).has_value());
  EXPECT_FALSE(h.finished());

  std::thread([h]() mutable { h.cancel(); }).join();
  ASSERT_TRUE(rt.block_on(with_deadline(h.join(), 5s)).has_value());
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.wait_for(0ms));
  EXPECT_TRUE(observed);
  h.cancel();  // no effect once finished

  TaskHandle none;
  EXPECT_TRUE(none.finished());
  rt.block_on(none.join());
}

TEST_F(AsyncTest, PanickedTaskIsLoggedAndFinishes) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::set_default_logger(logger);
  auto h = spawn(rt.executor(), co([]() -> Task<void> {
                   co_await yield();
                   throw std::runtime_error("boom");
                 }),
                 "worker");
  bool done = h.wait_for(5s);
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(done);
  EXPECT_NE(out.str().find("worker task panicked: boom"), std::string::npos) << out.str();
}

TEST_F(AsyncTest, RunBlockingLeavesAndReturnsToRuntime) {
  auto r = rt.block_on(co([&]() -> Task<std::pair<bool, bool>> {
    auto caller = std::this_thread::get_id();
    auto probe = run_blocking(
        [&] { return std::pair{!rt.running_in_this_thread(), std::this_thread::get_id()}; });
    auto [off_runtime, id] = co_await std::move(probe);
    EXPECT_NE(id, caller);
    auto nothing = run_blocking([] {});
    co_await std::move(nothing);
    auto failing = run_blocking([]() -> int { throw std::runtime_error("io"); });
    bool thrown = false;
    try {
      co_await std::move(failing);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    co_return std::pair{off_runtime, rt.running_in_this_thread()};
  }));
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second);
  EXPECT_GE(blocking_pool_size(), 4u);
}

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

// A blocking call outliving its runtime (an abandoned call, say) must not complete into the
// destroyed context; the coroutine waiting for it goes with the runtime.
TEST(RuntimeTest, BlockingCallOutlivingItsRuntime) {
  std::binary_semaphore release(0);
  std::atomic<bool> started{false};
  std::atomic<bool> frame_destroyed{false};
  std::atomic<bool> resumed{false};
  auto in_call = std::make_shared<int>(0);
  std::weak_ptr<int> call_alive = in_call;
  struct Sentinel {
    std::atomic<bool>* flag;
    ~Sentinel() { *flag = true; }
  };
  auto waiter = [&, in_call = std::move(in_call)]() mutable -> Task<void> {
    Sentinel sentinel{&frame_destroyed};
    std::function<int()> call = [&, held = std::move(in_call)] {
      started = true;
      release.acquire();
      return 1;
    };
    auto op = run_blocking(std::move(call));
    co_await std::move(op);
    resumed = true;
  };
  auto rt = std::make_unique<Runtime>(2);
  (void)spawn(rt->executor(), waiter(), "abandoned call");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  rt.reset();
  EXPECT_TRUE(frame_destroyed);
  release.release();
  // The call's closure dies once the pool thread has finished with the completion.
  ASSERT_TRUE(eventually([&] { return call_alive.expired(); }));
  EXPECT_FALSE(resumed);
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
}  // namespace pelto::async
