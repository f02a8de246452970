#pragma once
// The clock approval deadlines are measured on, so that tests can pass two minutes
// at once.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"

namespace pelto::node_runtime::approvals {

class ApprovalClock {
 public:
  virtual ~ApprovalClock() = default;
  // Completes after `d`; cancellable like every wait of the runtime.
  virtual pelto::async::Task<void> sleep_for(pelto::async::Clock::duration d) = 0;
};

// The monotonic clock of the runtime.
class SteadyApprovalClock final : public ApprovalClock {
 public:
  pelto::async::Task<void> sleep_for(pelto::async::Clock::duration d) override {
    return pelto::async::sleep_for(d);
  }
};

// A clock that moves only when told to.
class ManualApprovalClock final : public ApprovalClock {
 public:
  pelto::async::Task<void> sleep_for(pelto::async::Clock::duration d) override {
    pelto::async::ReplySlot<bool> wake;
    {
      std::lock_guard lock(mu_);
      sleepers_.push_back({now_ + d, wake});
    }
    auto op = wake.wait();
    co_await std::move(op);
  }
  void advance(pelto::async::Clock::duration d) {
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
  // Sleeps begun and not yet woken (a cancelled sleep stays counted until its time).
  std::size_t sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }

 private:
  struct Sleeper {
    pelto::async::Clock::duration until;
    pelto::async::ReplySlot<bool> wake;
  };
  mutable std::mutex mu_;
  pelto::async::Clock::duration now_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace pelto::node_runtime::approvals
