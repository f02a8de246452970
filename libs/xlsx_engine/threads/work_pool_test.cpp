#include "xlsx_engine/threads/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"

namespace xlsx_engine {
namespace {

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

TEST(WorkPool, TogetherSharesTheItemsAmongTheCallerAndFreeThreads) {
  WorkPool pool(3, 3);
  std::vector<std::atomic<int>> seen(1000);
  std::atomic<std::size_t> next{0};
  pool.together(2, [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < seen.size();) seen[i].fetch_add(1);
  });
  for (const auto& s : seen) ASSERT_EQ(s.load(), 1);

  // With the width taken, the caller does all the work alone.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::vector<JobHandle> busy;
  for (int i = 0; i < 3; ++i) {
    auto job = pool.try_start([held] { held.wait(); });
    ASSERT_TRUE(job.has_value());
    busy.push_back(std::move(*job));
  }
  EXPECT_FALSE(pool.try_start([] {}).has_value());
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  pool.together(2, [&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
  EXPECT_FALSE(elsewhere.load());
  release.set_value();
  for (auto& job : busy) job.join();
}

TEST(WorkPool, RequestedWorkGoesPastTheWidthUpToTheLimitAndNamesItsThread) {
  WorkPool pool(1, 2);
  std::promise<void> release;
  auto held = release.get_future().share();
  std::latch running(2);
  const auto job = [&running, held] {
    running.count_down();
    held.wait();
  };
  auto first = pool.start(job, "xlsx-test-one");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = pool.start(job, "xlsx-test-two");
  ASSERT_TRUE(second.has_value()) << second.error();
  auto third = pool.start([] {}, "xlsx-test-three");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "the engine's thread limit is reached");
  running.wait();
  EXPECT_EQ(threads_named("xlsx-test-"), 2);
  release.set_value();
  first->join();
  second->join();
  // A job's name goes with its end, before a join returns.
  EXPECT_EQ(threads_named("xlsx-test-"), 0);
}

// The pool owns its threads: when it goes, every one of them has been joined, those of the width
// and one started past it alike, so none is left running on what the pool was.
// Counts the pool threads that have run a job and not yet ended: a thread's own objects go as
// it ends, before anyone who joins it goes on.
std::atomic<int> threads_in_jobs{0};
struct ThreadSentinel {
  ThreadSentinel() { threads_in_jobs.fetch_add(1); }
  ~ThreadSentinel() { threads_in_jobs.fetch_sub(1); }
};

TEST(WorkPool, APoolThatGoesHasJoinedEveryThreadItStarted) {
  const auto tasks = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = tasks();
  {
    WorkPool pool(1, 3);
    std::promise<void> release;
    auto held = release.get_future().share();
    std::latch running(2);
    std::vector<JobHandle> jobs;
    for (int i = 0; i < 2; ++i) {
      auto job = pool.start([&running, held] {
        thread_local ThreadSentinel sentinel;
        running.count_down();
        held.wait();
      });
      ASSERT_TRUE(job.has_value()) << job.error();
      jobs.push_back(std::move(*job));
    }
    running.wait();
    EXPECT_EQ(tasks(), before + 2);
    release.set_value();
    for (auto& job : jobs) job.join();
  }
  EXPECT_EQ(threads_in_jobs.load(), 0);
  // The kernel takes a joined thread out of the task list a moment after it ended.
  EXPECT_TRUE(pelto::test::eventually([&] { return tasks() == before; })) << tasks();
}

}  // namespace
}  // namespace xlsx_engine
