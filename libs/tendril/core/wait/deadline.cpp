#include "tendril/core/wait/deadline.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "common/clock/clock.hpp"

namespace tendril {
namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

thread_local std::function<Instant()> t_clock;
thread_local std::optional<Deadline> t_ambient;

}  // namespace

Duration Duration::from_ms(std::uint64_t ms) {
  return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNanosPerSec) - 1;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * kNanosPerSec + nanos);
}

std::optional<Instant> checked_add(Instant now, Duration d) {
  if (d.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  std::int64_t secs = 0;
  if (__builtin_add_overflow(now.secs, static_cast<std::int64_t>(d.secs), &secs)) {
    return std::nullopt;
  }
  std::uint32_t nanos = now.nanos + d.nanos;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    if (__builtin_add_overflow(secs, std::int64_t{1}, &secs)) return std::nullopt;
  }
  return Instant{secs, nanos};
}

Duration saturating_sub(Instant a, Instant b) {
  if (a <= b) return {};
  // a > b, so the difference is positive; it fits in u64 seconds.
  std::uint64_t secs = static_cast<std::uint64_t>(a.secs) - static_cast<std::uint64_t>(b.secs);
  std::uint32_t nanos = 0;
  if (a.nanos >= b.nanos) {
    nanos = a.nanos - b.nanos;
  } else {
    secs -= 1;
    nanos = kNanosPerSec + a.nanos - b.nanos;
  }
  return Duration{secs, nanos};
}

Instant monotonic_now() {
  if (t_clock) return t_clock();
  const auto now = pelto::clock::now().count();
  return Instant{static_cast<std::int64_t>(now / kNanosPerSec),
                 static_cast<std::uint32_t>(now % kNanosPerSec)};
}

void sleep_for(Duration d) { pelto::clock::sleep_for(d.to_chrono()); }

ScopedClockOverride::ScopedClockOverride(std::function<Instant()> clock)
    : previous_(std::move(t_clock)) {
  t_clock = std::move(clock);
}

ScopedClockOverride::~ScopedClockOverride() { t_clock = std::move(previous_); }

AdapterResult<Duration> validate_timeout_ms(std::uint64_t timeout_ms) {
  if (timeout_ms > kMaxTimeoutMs) {
    AdapterError e = adapter_error(ErrorCode::InvalidArgs,
                                   fmt::format("Timeout exceeds the {}ms maximum", kMaxTimeoutMs));
    e = with_suggestion(
        std::move(e), fmt::format("Choose a timeout between 0 and {} milliseconds", kMaxTimeoutMs));
    return std::unexpected(with_details(
        std::move(e),
        nlohmann::json{{"max_timeout_ms", kMaxTimeoutMs}, {"timeout_ms", timeout_ms}}));
  }
  return Duration::from_ms(timeout_ms);
}

AdapterResult<Deadline> deadline_after_ms(std::uint64_t timeout_ms) {
  const Instant now = monotonic_now();
  auto duration = validate_timeout_ms(timeout_ms);
  if (!duration) return std::unexpected(duration.error());
  auto expiry = checked_add(now, *duration);
  if (!expiry) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::InvalidArgs, "Timeout cannot be represented safely"),
                     nlohmann::json{{"timeout_ms", timeout_ms}}));
  }
  return Deadline{now, *expiry, timeout_ms, false};
}

AdapterResult<Deadline> bounded_deadline(std::uint64_t timeout_ms) {
  auto deadline = deadline_after_ms(timeout_ms);
  if (!deadline) return deadline;
  if (t_ambient && t_ambient->expiry < deadline->expiry) {
    deadline->expiry = t_ambient->expiry;
    deadline->capped = true;
  }
  return deadline;
}

Deadline deadline_capped(const Deadline& parent, Duration budget) {
  Deadline child = parent;
  const auto candidate = checked_add(monotonic_now(), budget);
  if (candidate && *candidate < parent.expiry) {
    child.expiry = *candidate;
    child.capped = true;
  }
  return child;
}

bool deadline_is_expired(const Deadline& deadline) { return monotonic_now() >= deadline.expiry; }

AdapterResult<void> check_deadline(const Deadline& deadline) {
  if (deadline_is_expired(deadline)) return std::unexpected(deadline_exceeded_error(deadline));
  return {};
}

Duration deadline_remaining(const Deadline& deadline) {
  return saturating_sub(deadline.expiry, monotonic_now());
}

std::uint64_t deadline_remaining_ms(const Deadline& deadline) {
  const Duration left = deadline_remaining(deadline);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(left.secs, std::uint64_t{1000}, &ms)) return kMax;
  const std::uint64_t sub = left.nanos / 1'000'000 + (left.nanos % 1'000'000 != 0 ? 1 : 0);
  if (__builtin_add_overflow(ms, sub, &ms)) return kMax;
  return ms;
}

AdapterResult<Duration> remaining_budget(const Deadline& deadline, Duration max_step) {
  const Duration left = deadline_remaining(deadline);
  if (left == Duration{}) return std::unexpected(deadline_exceeded_error(deadline));
  return std::min(left, max_step);
}

std::uint64_t deadline_elapsed_ms(const Deadline& deadline) {
  const Duration elapsed = saturating_sub(monotonic_now(), deadline.start);
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(elapsed.secs, std::uint64_t{1000}, &ms)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ms + elapsed.nanos / 1'000'000;
}

AdapterError deadline_exceeded_error(const Deadline& deadline) {
  return with_details(app_busy_timeout_error("Operation exceeded its deadline"),
                      nlohmann::json{{"elapsed_ms", deadline_elapsed_ms(deadline)},
                                     {"kind", "deadline"},
                                     {"timeout_ms", deadline.timeout_ms}});
}

std::optional<Deadline> ambient_deadline() { return t_ambient; }

namespace detail {

AmbientScope::AmbientScope(const Deadline& deadline) : previous_(std::exchange(t_ambient, {})) {
  Deadline installed = deadline;
  if (previous_ && previous_->expiry < installed.expiry) {
    installed.expiry = previous_->expiry;
    installed.capped = true;
  }
  t_ambient = installed;
}

AmbientScope::~AmbientScope() { t_ambient = previous_; }

}  // namespace detail

const std::string& process_segment_stem() {
  static const std::string stem = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::uint64_t ms = ts.tv_sec < 0 ? 0
                                           : static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
                                                 static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
    return fmt::format("{}-{}", ::getpid(), ms);
  }();
  return stem;
}

}  // namespace tendril
