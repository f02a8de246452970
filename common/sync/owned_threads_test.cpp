#include "common/sync/owned_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "tests/support/eventually.hpp"

namespace pelto::sync {
namespace {

using namespace std::chrono_literals;

// Threads wait for their stop; dropping the owner asks every one and joins them all.
TEST(OwnedThreads, TheOwnerStopsAndJoinsWhatItStarted) {
  std::atomic<int> ended{0};
  {
    OwnedThreads threads;
    for (int i = 0; i < 3; ++i) {
      auto started = threads.start([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        ++ended;
      });
      ASSERT_TRUE(started) << started.error();
    }
    EXPECT_EQ(threads.running(), 3u);
    EXPECT_EQ(ended.load(), 0);
  }
  EXPECT_EQ(ended.load(), 3);
}

// A handle tells when its thread ended and waits for it; ended threads leave the set as new
// ones start; a stopped owner starts nothing.
TEST(OwnedThreads, HandlesWaitAndEndedThreadsAreJoinedAsNewOnesStart) {
  OwnedThreads threads;
  auto quick = threads.start([](std::stop_token) {}, {"quick", 256 * 1024});
  ASSERT_TRUE(quick);
  (*quick)->wait();
  EXPECT_TRUE((*quick)->finished());
  std::atomic<bool> current{false};
  auto self = std::make_shared<std::shared_ptr<OwnedThreads::Handle>>();
  std::atomic<bool> ready{false};
  auto probe = threads.start([&](std::stop_token) {
    while (!ready.load()) std::this_thread::yield();
    current = (*self)->is_current();
    (*self)->wait();  // on the thread itself: returns at once
  });
  ASSERT_TRUE(probe);
  *self = *probe;
  ready = true;
  (*probe)->wait();
  EXPECT_TRUE(current.load());
  EXPECT_FALSE((*probe)->is_current());
  EXPECT_EQ(threads.running(), 0u);
  threads.stop_and_join();
  bool ran = false;
  EXPECT_FALSE(threads.start([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelto::sync
