#pragma once
// Test-only: a clock that moves only when the test moves it. Its sleeps end once it has passed
// their time, so a test passes seconds of bounds and ticks at once.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"

namespace pelto::test {

class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  pelto::async::Task<void> sleep_for(Clock::duration d) {
    std::optional<pelto::async::ReplySlot<bool>> wake;
    {
      std::lock_guard lock(mu_);
      wake = begin_sleep_locked(now_ + d);
    }
    if (!wake) co_return;
    auto op = wake->wait();
    co_await std::move(op);
  }

  // Until an instant, so that the clock moved while the sleep begins cannot push it later.
  pelto::async::Task<void> sleep_until(Clock::time_point at) {
    std::optional<pelto::async::ReplySlot<bool>> wake;
    {
      std::lock_guard lock(mu_);
      wake = begin_sleep_locked(at);
    }
    if (!wake) co_return;
    auto op = wake->wait();
    co_await std::move(op);
  }

  void advance(Clock::duration d) {
    std::vector<pelto::async::ReplySlot<bool>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      std::erase_if(sleepers_, [&](const Sleeper& s) {
        if (s.until > now_) return false;
        due.push_back(s.wake);
        return true;
      });
    }
    for (auto& w : due) w.set(true);
  }

  // Sleeps begun so far, ended or not: a test waits for this to grow to know that the code
  // under test is waiting on the clock again.
  std::size_t sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  struct Sleeper {
    Clock::time_point until;
    pelto::async::ReplySlot<bool> wake;
  };
  // The wake of a sleep until `at`, or none when the clock is already there.
  std::optional<pelto::async::ReplySlot<bool>> begin_sleep_locked(Clock::time_point at) {
    ++sleeps_;
    if (at <= now_) return std::nullopt;
    pelto::async::ReplySlot<bool> wake;
    sleepers_.push_back({at, wake});
    return wake;
  }
  mutable std::mutex mu_;
  Clock::time_point now_{};
  std::size_t sleeps_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace pelto::test
