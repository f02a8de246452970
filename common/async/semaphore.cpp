#include "common/async/semaphore.hpp"

#include <deque>
#include <mutex>

#include "common/async/detail/waiter.hpp"

namespace pelto::async {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  std::deque<WaiterPtr<AsyncSemaphore::Permit>> waiters;
};
}  // namespace detail

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

AsyncSemaphore::~AsyncSemaphore() {
  detail::finish_all_waiters(*state_, asio::error::operation_aborted);
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_ = nullptr;
  WaiterPtr next;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      ++state->available;
      return;
    }
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
    next->done = true;
  }
  next->finish({}, Permit(std::move(state)));
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  return detail::async_wait<Permit>(
      [state = state_](const WaiterPtr& w) { start_acquire(state, w); },
      [weak = std::weak_ptr<detail::SemaphoreState>(state_)](const WaiterPtr& w) {
        detail::withdraw_waiter(weak, w, Permit());
      });
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void AsyncSemaphore::start_acquire(const std::shared_ptr<detail::SemaphoreState>& state,
                                   const WaiterPtr& w) {
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  if (w->cancel_requested.load()) {
    w->done = true;
    lock.unlock();
    w->finish(asio::error::operation_aborted, Permit());
  } else if (state->available > 0) {
    --state->available;
    w->done = true;
    lock.unlock();
    w->finish({}, Permit(state));
  } else {
    state->waiters.push_back(w);
  }
}

}  // namespace pelto::async
