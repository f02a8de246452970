// A one-shot reply slot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/detail/waiter.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

// A cheap copyable handle to shared state. Every waiter receives a copy of the value (T must
// be copyable), or nullopt once the slot is closed without a value. Whoever drops a pending
// slot should close() it, or its waiters stay parked.
template <class T>
class ReplySlot {
 public:
  ReplySlot() : state_(std::make_shared<State>()) {}

  // First set wins; false if already set or closed.
  bool set(T value, Resume how = Resume::Later) {
    std::vector<detail::WaiterPtr<std::optional<T>>> ready;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->closed) return false;
      state_->value.emplace(std::move(value));
      ready = take_all(*state_);
    }
    for (auto& w : ready) {
      w->finish({}, w->takes ? std::move(state_->value) : state_->value, how);
    }
    return true;
  }

  // Waiters (present and future) get nullopt; no effect once a value is set.
  void close() {
    std::vector<detail::WaiterPtr<std::optional<T>>> ready;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->closed) return;
      state_->closed = true;
      ready = take_all(*state_);
    }
    for (auto& w : ready) w->finish({}, std::nullopt);
  }

  // Handles of one slot are equal.
  bool operator==(const ReplySlot& other) const { return state_ == other.state_; }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // The value, moved out as take() would, when it is set; nullopt before (or once closed).
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->value) return std::nullopt;
    return std::move(state_->value);
  }

  // Waits for the value or the close; cancellable.
  Task<std::optional<T>> wait() { return wait_for(false); }

  // As wait(), for a slot with one consumer that waits once: the value is moved to it rather
  // than copied, and the slot keeps what is left of it.
  Task<std::optional<T>> take() { return wait_for(true); }

 private:
  Task<std::optional<T>> wait_for(bool take) {
    using R = std::optional<T>;
    return detail::async_wait<R>(
        [state = state_, take](const detail::WaiterPtr<R>& w) {
          std::unique_lock lock(state->mutex);
          if (w->done) return;
          if (w->cancel_requested.load()) {
            w->done = true;
            lock.unlock();
            w->finish(asio::error::operation_aborted, std::nullopt);
          } else if (state->value || state->closed) {
            w->done = true;
            lock.unlock();
            // Read under no lock: the value never changes once set.
            w->finish({}, take ? std::move(state->value) : state->value);
          } else {
            w->takes = take;
            state->waiters.push_back(w);
          }
        },
        [weak = std::weak_ptr<State>(state_)](const detail::WaiterPtr<R>& w) {
          detail::withdraw_waiter(weak, w, R(std::nullopt));
        });
  }

  struct State {
    mutable std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    std::vector<detail::WaiterPtr<std::optional<T>>> waiters;
  };
  static std::vector<detail::WaiterPtr<std::optional<T>>> take_all(State& s) {
    std::vector<detail::WaiterPtr<std::optional<T>>> out;
    out.swap(s.waiters);
    for (auto& w : out) w->done = true;
    return out;
  }
  std::shared_ptr<State> state_;
};

}  // namespace pelto::async
