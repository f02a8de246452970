#pragma once
// Test-only: a clock that moves only when the test moves it. Its sleeps end once it has passed
// their time, so a test passes seconds of bounds and ticks at once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "common/clock/async_clock.hpp"

namespace pelto::test {

class ManualClock : public pelto::clock::AsyncClock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves with the monotonic clock, from an arbitrary start.
  std::uint64_t epoch_ms() const override {
    std::lock_guard lock(mu_);
    return epoch_ms_;
  }

  pelto::async::Task<void> sleep_for(Clock::duration d) override { return sleep(d, {}); }

  // Until an instant, so that the clock moved while the sleep begins cannot push it later.
  pelto::async::Task<void> sleep_until(Clock::time_point at) override {
    return sleep(std::nullopt, at);
  }

  void advance(Clock::duration d) {
    std::vector<pelto::async::ReplySlot<bool>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      epoch_ms_ += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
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

  // Whether a sleep is waiting to end exactly `d` from now: a test that has more than one sleep
  // under way waits for this to know that the one it means has begun.
  bool sleeping_for(Clock::duration d) const {
    std::lock_guard lock(mu_);
    const auto at = now_ + d;
    return std::ranges::any_of(sleepers_, [&](const Sleeper& s) { return s.until == at; });
  }

 private:
  struct Sleeper {
    Clock::time_point until;
    pelto::async::ReplySlot<bool> wake;
  };
  // A sleep of `d` from when it begins, or without one until `at`.
  pelto::async::Task<void> sleep(std::optional<Clock::duration> d, Clock::time_point at) {
    pelto::async::ReplySlot<bool> wake;
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
      if (d) at = now_ + *d;
      if (at <= now_) co_return;
      sleepers_.push_back({at, wake});
    }
    auto op = wake.wait();
    co_await std::move(op);
  }
  mutable std::mutex mu_;
  // Where the system's clock stands when the test begins, so a deadline taken from the real
  // clock by mistake is ahead of this one, not long past, however recently the machine booted.
  Clock::time_point now_ = Clock::now();
  std::uint64_t epoch_ms_ = 1000;
  std::size_t sleeps_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace pelto::test
