#include "common/async/blocking.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <semaphore>

#include "common/async/async_test_support.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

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

// A burst of long walks fills the walks' share of threads and their whole queue; an audit
// write asked for after them runs at once, and one walk more is refused.
TEST_F(AsyncTest, AnAuditWriteRunsBesideABurstOfWalks) {
  const auto walks = blocking_limits(BlockingKind::FileWalk);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> done{0};
  auto walk = [&]() -> Task<void> {
    auto op = run_blocking(BlockingKind::FileWalk, [&] {
      const auto now = ++running;
      for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --running;
    });
    co_await std::move(op);
    ++done;
  };
  std::vector<TaskHandle> burst;
  for (std::size_t i = 0; i < walks.share; ++i)
    burst.push_back(spawn(rt.executor(), co(walk), "walk"));
  ASSERT_TRUE(eventually([&] { return running == walks.share; }));
  for (std::size_t i = 0; i < walks.queue; ++i)
    burst.push_back(spawn(rt.executor(), co(walk), "walk"));
  ASSERT_TRUE(eventually([&] { return blocking_queued(BlockingKind::FileWalk) == walks.queue; }));

  std::promise<int> audit;
  auto audit_done = audit.get_future();
  (void)spawn(rt.executor(), co([&]() -> Task<void> {
                auto op = run_blocking(BlockingKind::AuditWrite, [] { return 42; });
                audit.set_value(co_await std::move(op));
              }),
              "audit");
  ASSERT_EQ(audit_done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(audit_done.get(), 42);
  EXPECT_THROW(rt.block_on(run_blocking(BlockingKind::FileWalk, [] {})), BlockingQueueFull);
  EXPECT_EQ(done, 0u);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == burst.size(); }));
  EXPECT_EQ(peak, walks.share);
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

}  // namespace
}  // namespace pelto::async::testing
