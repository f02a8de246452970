#pragma once
// Absolute deadlines on the monotonic uptime clock, child deadlines, and the
// per-thread ambient deadline that bounds nested steps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tendril/core/response/error.hpp"

namespace tendril {

// A point on the monotonic clock.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1e9
  auto operator<=>(const Instant&) const = default;
};

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Duration&) const = default;
  static Duration from_ms(std::uint64_t ms);
  std::chrono::nanoseconds to_chrono() const;  // saturating
};

// now + d, or nothing when the sum is not representable.
std::optional<Instant> checked_add(Instant now, Duration d);
// a - b, zero when b is later.
Duration saturating_sub(Instant a, Instant b);

inline constexpr std::uint64_t kMaxTimeoutMs = 86'400'000;

struct Deadline {
  Instant start;
  Instant expiry;
  std::uint64_t timeout_ms = 0;
  bool capped = false;
};

// The clock every deadline reads: common/clock's clock of this thread, unless a function
// is installed for the current thread below.
Instant monotonic_now();
// Sleeps on the same clock, so a test clock passes waits at once.
void sleep_for(Duration d);
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(std::function<Instant()> clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  std::function<Instant()> previous_;
};

AdapterResult<Duration> validate_timeout_ms(std::uint64_t timeout_ms);
AdapterResult<Deadline> deadline_after_ms(std::uint64_t timeout_ms);
// deadline_after_ms, pulled in to the thread's ambient deadline when that ends sooner.
AdapterResult<Deadline> bounded_deadline(std::uint64_t timeout_ms);
// A child for one sub-step: now + budget, never later than the parent.
Deadline deadline_capped(const Deadline& parent, Duration budget);
bool deadline_is_expired(const Deadline& deadline);
AdapterResult<void> check_deadline(const Deadline& deadline);
Duration deadline_remaining(const Deadline& deadline);
// Rounded up to whole milliseconds; 0 once passed.
std::uint64_t deadline_remaining_ms(const Deadline& deadline);
// The time for the next bounded step, or the TIMEOUT error when nothing is left.
AdapterResult<Duration> remaining_budget(const Deadline& deadline, Duration max_step);
// Whole milliseconds since the deadline's start (0 if the clock reads earlier).
std::uint64_t deadline_elapsed_ms(const Deadline& deadline);
// The one TIMEOUT error of an expired deadline, with its elapsed and requested times.
AdapterError deadline_exceeded_error(const Deadline& deadline);

std::optional<Deadline> ambient_deadline();

// Runs `work` with `deadline` installed as the thread's ambient deadline (tightened by
// an earlier ambient one) and puts the previous value back on every exit path.
template <class F>
auto with_ambient_deadline(const Deadline& deadline, F&& work) -> decltype(work());

namespace detail {
class AmbientScope {
 public:
  explicit AmbientScope(const Deadline& deadline);
  ~AmbientScope();
  AmbientScope(const AmbientScope&) = delete;
  AmbientScope& operator=(const AmbientScope&) = delete;

 private:
  std::optional<Deadline> previous_;
};
}  // namespace detail

template <class F>
auto with_ambient_deadline(const Deadline& deadline, F&& work) -> decltype(work()) {
  detail::AmbientScope scope(deadline);
  return work();
}

// "<pid>-<wall-clock ms>", taken once per process; names this process's trace segments.
const std::string& process_segment_stem();

}  // namespace tendril
