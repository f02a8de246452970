#include "common/async/mutex.hpp"

namespace pelto::async {

Task<AsyncMutex::Guard> AsyncMutex::guard_of(Task<AsyncSemaphore::Permit> acquire) {
  co_return Guard(co_await std::move(acquire));
}

// The permit is asked for now, not when the returned task first runs, as a lock call expects.
Task<AsyncMutex::Guard> AsyncMutex::lock() { return guard_of(permits_.acquire()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = permits_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace pelto::async
