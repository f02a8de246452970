#pragma once
// The clock a gateway connection's heartbeat and opening bound run on, so that tests can move
// it by hand instead of waiting.

#include <chrono>
#include <memory>

#include "common/async/deadline.hpp"
#include "common/async/task.hpp"

namespace pelto::node_runtime {

class GatewayClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~GatewayClock() = default;
  virtual Clock::time_point now() const = 0;
  // Completes after `d` on this clock; cancellable like every wait of the runtime.
  virtual pelto::async::Task<void> sleep_for(Clock::duration d) = 0;
};

// The monotonic clock of the runtime.
class SteadyGatewayClock final : public GatewayClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  pelto::async::Task<void> sleep_for(Clock::duration d) override {
    return pelto::async::sleep_for(d);
  }
};

inline std::shared_ptr<GatewayClock> steady_gateway_clock() {
  static const std::shared_ptr<GatewayClock> clock = std::make_shared<SteadyGatewayClock>();
  return clock;
}

}  // namespace pelto::node_runtime
