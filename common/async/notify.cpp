#include "common/async/notify.hpp"

#include <deque>
#include <mutex>

#include "common/async/detail/waiter.hpp"

namespace pelto::async {

namespace detail {
struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  std::deque<WaiterPtr<bool>> waiters;
};
}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() { detail::finish_all_waiters(*state_, asio::error::operation_aborted); }

void Notify::notify_one(Resume how) { wake_one(state_, how); }

void Notify::wake_one(const std::shared_ptr<detail::NotifyState>& state, Resume how) {
  WaiterPtr next;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      state->permit = true;
      return;
    }
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
    next->done = true;
  }
  next->finish({}, true, how);
}

void Notify::notify_waiters() { detail::finish_all_waiters(*state_, {}); }

Task<void> Notify::notified() { return wait(state_); }

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

Task<void> Notify::wait(std::shared_ptr<detail::NotifyState> state) {
  std::weak_ptr<detail::NotifyState> weak = state;
  auto waiting = detail::async_wait<bool>(
      [state](const WaiterPtr& w) { start_wait(state, w); },
      [weak](const WaiterPtr& w) { remove_wait(weak, w); },
      // A permit taken by a waiter cancelled before it resumed goes to the next one.
      [weak](bool& from_permit) {
        if (!from_permit) return;
        if (auto s = weak.lock()) wake_one(s, Resume::Later);
      });
  co_await std::move(waiting);
}

void Notify::start_wait(const std::shared_ptr<detail::NotifyState>& state, const WaiterPtr& w) {
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  if (w->cancel_requested.load()) {
    w->done = true;
    lock.unlock();
    w->finish(asio::error::operation_aborted, false);
  } else if (state->permit) {
    state->permit = false;
    w->done = true;
    lock.unlock();
    w->finish({}, true);
  } else {
    state->waiters.push_back(w);
  }
}

void Notify::remove_wait(const std::weak_ptr<detail::NotifyState>& weak, const WaiterPtr& w) {
  detail::withdraw_waiter(weak, w, false);
}

}  // namespace pelto::async
