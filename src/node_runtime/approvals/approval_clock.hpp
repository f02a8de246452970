#pragma once
// The clock approval deadlines are measured on, so that tests can pass two minutes
// at once.

#include <chrono>
#include <memory>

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

}  // namespace pelto::node_runtime::approvals
