#pragma once
// The one clock the runtime's timed waits read: the monotonic clock, the wall clock's epoch
// milliseconds and cancellable sleeps. Connections, approvals and browser links take it from
// their owner, so a test hands them a clock it moves by hand (tests/support/manual_clock.hpp)
// and passes seconds of bounds at once.

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/async/task.hpp"

namespace pelto::clock {

class AsyncClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~AsyncClock() = default;
  virtual TimePoint now() const = 0;
  // Milliseconds since the Unix epoch, 0 before it.
  virtual std::uint64_t epoch_ms() const = 0;
  // Completes `d` after the sleep begins; cancellable like every wait of the runtime.
  virtual pelto::async::Task<void> sleep_for(Duration d) = 0;
  // Completes once `at` has passed; cancellable.
  virtual pelto::async::Task<void> sleep_until(TimePoint at) = 0;
};

// The steady clock, the system's wall clock and Asio timers.
std::shared_ptr<AsyncClock> system_async_clock();

}  // namespace pelto::clock
