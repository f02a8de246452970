#pragma once
// Test-only: takes every thread of one kind's share of the blocking pool and fills its queue
// with calls that wait, so that the next call of that kind is refused (BlockingQueueFull)
// until the jam is released.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>

#include "common/async/blocking.hpp"
#include "tests/support/eventually.hpp"

namespace pelto::test {

class BlockingPoolJam {
 public:
  explicit BlockingPoolJam(async::BlockingKind kind = async::BlockingKind::General) : kind_(kind) {
    const auto limits = async::blocking_limits(kind);
    for (std::size_t i = 0; i < limits.share; ++i) EXPECT_TRUE(submit());
    // Once each thread of the share waits in one, nothing leaves the queue: fill it up.
    EXPECT_TRUE(
        eventually([&] { return state_->running == limits.share; }, std::chrono::seconds(30)));
    while (submit()) {
    }
  }
  BlockingPoolJam(const BlockingPoolJam&) = delete;
  BlockingPoolJam& operator=(const BlockingPoolJam&) = delete;
  ~BlockingPoolJam() { release(); }

  // Lets every waiting call end, and waits until they have.
  void release() {
    if (released_) return;
    released_ = true;
    state_->open.set_value();
    EXPECT_TRUE(eventually([&] { return state_->finished == state_->submitted; },
                           std::chrono::seconds(30)));
  }

 private:
  struct State {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> finished{0};
    std::size_t submitted = 0;
  };

  bool submit() {
    auto job = [state = state_] {
      ++state->running;
      state->opened.wait();
      --state->running;
      ++state->finished;
    };
    if (!async::detail::submit_blocking(kind_, job)) return false;
    ++state_->submitted;
    return true;
  }

  async::BlockingKind kind_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_ = false;
};

}  // namespace pelto::test
