// Timers and deadlines on any awaitable.
#pragma once

#include <expected>
#include <utility>

#include "common/async/race.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

struct TimedOut {};

namespace detail {
Task<void> timer_wait(Clock::time_point at);
}  // namespace detail

// Sleeps on the current executor; cancellable.
Task<void> sleep_for(Clock::duration d);

// Runs op with a deadline; on expiry op is cancelled (terminal cancellation through its slot),
// awaited, and TimedOut returned. If op still finished normally its result is returned.
// Cancelling the caller cancels both; an exception is rethrown as race() does.
template <class T>
Task<std::expected<T, TimedOut>> with_deadline_at(Task<T> op, Clock::time_point at) {
  return detail::unless_stopped<TimedOut>(std::move(op), detail::timer_wait(at));
}

template <class T>
Task<std::expected<T, TimedOut>> with_deadline(Task<T> op, Clock::duration d) {
  return with_deadline_at(std::move(op), Clock::now() + d);
}

}  // namespace pelto::async
