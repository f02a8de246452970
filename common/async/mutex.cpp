#include "common/async/mutex.hpp"

namespace pelto::async {

namespace {
Task<AsyncMutex::Guard> as_guard(Task<AsyncSemaphore::Permit> acquire,
                                 AsyncMutex::Guard (*wrap)(AsyncSemaphore::Permit)) {
  co_return wrap(co_await std::move(acquire));
}
}  // namespace

// The permit is asked for now, not when the returned task first runs, as a lock call expects.
Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return as_guard(permits_.acquire(), [](AsyncSemaphore::Permit p) { return Guard(std::move(p)); });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = permits_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace pelto::async
