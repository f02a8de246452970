#include "common/async/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/async/async_test_support.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, RunUntilCancelledFromAnotherThread) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> observed{false};
  auto op = [&]() -> Task<int> {
    started = true;
    try {
      auto sleep = sleep_for(10s);
      co_await std::move(sleep);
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

  // The caller's own cancellation reaches op too, and is the caller's, not the token's.
  observed = false;
  CancellationToken quiet;
  auto bounded = with_deadline(run_until_cancelled(quiet, op()), 20ms);
  EXPECT_FALSE(rt.block_on(std::move(bounded)).has_value());
  EXPECT_TRUE(observed);
  // An op that still finishes normally once the token fired keeps its result.
  CancellationToken late;
  auto finishes = [&]() -> Task<int> {
    late.cancel();
    co_return 7;
  };
  EXPECT_EQ(rt.block_on(run_until_cancelled(late, finishes())), 7);
}

TEST(CancelCallbackTest, RunsOnceOnFireAtOnceWhenFiredAndNotAfterWithdrawal) {
  CancellationToken parent;
  auto child = parent.child();
  int kept = 0, withdrawn = 0, late = 0;
  auto keep = child.on_cancel([&] { ++kept; });
  {
    auto dropped = child.on_cancel([&] { ++withdrawn; });
  }
  CancelCallback moved;
  moved = parent.on_cancel([&] { ++kept; });
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(kept, 2);  // the child's through its parent, the parent's own, each once
  EXPECT_EQ(withdrawn, 0);
  auto after = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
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

}  // namespace
}  // namespace pelto::async::testing
