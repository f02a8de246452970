#include "common/async/join.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/async/async_test_support.hpp"
#include "common/async/deadline.hpp"
#include "common/async/notify.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, JoinAllRunsSideBySideAndKeepsOrder) {
  // Each task waits for the one after it, so the join only ends if they all run at once.
  constexpr int kTasks = 4;
  std::vector<std::unique_ptr<Notify>> ready;
  for (int i = 0; i < kTasks; ++i) ready.push_back(std::make_unique<Notify>());
  auto step = [&](int i) -> Task<std::string> {
    if (i + 1 < kTasks) co_await ready[i + 1]->notified();
    ready[i]->notify_one();
    co_return std::to_string(i);
  };
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(step(i));
  auto joined = rt.block_on(with_deadline(join_all(std::move(tasks)), 5s));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(rt.block_on(join_all(std::vector<Task<int>>{})).empty());
}

TEST_F(AsyncTest, JoinAllWaitsForEveryTaskThenRethrowsTheFirstFailure) {
  std::atomic<int> finished{0};
  auto task = [&](int i) -> Task<void> {
    auto sleep = sleep_for(std::chrono::milliseconds(5 * i));
    co_await std::move(sleep);
    ++finished;
    if (i > 0) throw std::runtime_error("task " + std::to_string(i));
  };
  std::vector<Task<void>> tasks;
  for (int i = 3; i >= 0; --i) tasks.push_back(task(i));
  try {
    rt.block_on(join_all(std::move(tasks)));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 3");  // the first in order, though it ended last
  }
  EXPECT_EQ(finished, 4);
}

TEST_F(AsyncTest, CancelledJoinCancelsEveryTask) {
  std::atomic<int> cancelled{0};
  auto sleeper = [&]() -> Task<void> {
    try {
      auto sleep = sleep_for(10s);
      co_await std::move(sleep);
    } catch (const boost::system::system_error&) {
      ++cancelled;
      throw;
    }
  };
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(sleeper());
  auto r = rt.block_on(with_deadline(join_all(std::move(tasks)), 10ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(cancelled, 3);
}

}  // namespace
}  // namespace pelto::async::testing
