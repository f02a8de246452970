// A fair asynchronous mutex that may be held across waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/async/task.hpp"

namespace pelto::async {

namespace detail {
struct MutexState;
template <class R>
struct Waiter;
}  // namespace detail

// Fair (FIFO) async mutex that may be held across co_await. A cancelled waiter leaves the
// queue and never holds the lock.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    // Releases early; the lock goes to the next waiter in FIFO order.
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  ~AsyncMutex();  // queued waiters resume with operation_aborted
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Number of queued waiters (diagnostics and tests).
  std::size_t waiting() const;

 private:
  using WaiterPtr = std::shared_ptr<detail::Waiter<Guard>>;
  static void start_lock(const std::shared_ptr<detail::MutexState>& state, const WaiterPtr& w);
  static void remove_lock(const std::weak_ptr<detail::MutexState>& state, const WaiterPtr& w);
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace pelto::async
