#include "common/async/mutex.hpp"

#include <deque>
#include <mutex>

#include "common/async/detail/waiter.hpp"

namespace pelto::async {

namespace detail {
struct MutexState {
  std::mutex mutex;
  bool locked = false;
  std::deque<WaiterPtr<AsyncMutex::Guard>> waiters;
};
}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
// Waiters still queued resume with operation_aborted rather than stay parked forever.
AsyncMutex::~AsyncMutex() { detail::finish_all_waiters(*state_, asio::error::operation_aborted); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  state_ = nullptr;
  WaiterPtr next;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      state->locked = false;
      return;
    }
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
    next->done = true;
  }
  // Ownership passes straight to the next waiter; the lock is never seen free in between.
  next->finish({}, Guard(std::move(state)));
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return detail::async_wait<Guard>([state = state_](const WaiterPtr& w) { start_lock(state, w); },
                                   [weak = std::weak_ptr<detail::MutexState>(state_)](
                                       const WaiterPtr& w) { remove_lock(weak, w); });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void AsyncMutex::start_lock(const std::shared_ptr<detail::MutexState>& state, const WaiterPtr& w) {
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  if (w->cancel_requested.load()) {
    w->done = true;
    lock.unlock();
    w->finish(asio::error::operation_aborted, Guard());
  } else if (!state->locked) {
    state->locked = true;
    w->done = true;
    lock.unlock();
    w->finish({}, Guard(state));
  } else {
    state->waiters.push_back(w);
  }
}

void AsyncMutex::remove_lock(const std::weak_ptr<detail::MutexState>& weak, const WaiterPtr& w) {
  detail::withdraw_waiter(weak, w, Guard());
}

}  // namespace pelto::async
