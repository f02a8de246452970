// A wake-up signal that cannot lose a wake-up.
#pragma once

#include <cstddef>
#include <memory>

#include "common/async/task.hpp"

namespace pelto::async {

namespace detail {
struct NotifyState;
template <class R>
struct Waiter;
}  // namespace detail

class Notify {
 public:
  Notify();
  ~Notify();  // queued waiters resume with operation_aborted
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores one permit (at most one) if none waits.
  void notify_one(Resume how = Resume::Later);
  // Wakes every current waiter; stores no permit.
  void notify_waiters();
  // Consumes the permit or waits for a notification; cancellable.
  Task<void> notified();
  // Number of queued waiters (diagnostics and tests).
  std::size_t waiting() const;

 private:
  // The flag tells whether the wake-up came from notify_one (and so must be handed on if the
  // waiter was cancelled before it resumed).
  using WaiterPtr = std::shared_ptr<detail::Waiter<bool>>;
  static void start_wait(const std::shared_ptr<detail::NotifyState>& state, const WaiterPtr& w);
  static void remove_wait(const std::weak_ptr<detail::NotifyState>& state, const WaiterPtr& w);
  static void wake_one(const std::shared_ptr<detail::NotifyState>& state, Resume how);
  static Task<void> wait(std::shared_ptr<detail::NotifyState> state);
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace pelto::async
