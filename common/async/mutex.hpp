// A fair asynchronous mutex that may be held across waits.
#pragma once

#include <cstddef>
#include <optional>

#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

// Fair (FIFO) async mutex that may be held across co_await: a semaphore of one permit. A
// cancelled waiter leaves the queue and never holds the lock.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;  // releases what it held first
    // Releases early; the lock goes straight to the next waiter in FIFO order.
    void unlock() { permit_.release(); }
    bool owns_lock() const { return static_cast<bool>(permit_); }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Number of queued waiters (diagnostics and tests).
  std::size_t waiting() const { return permits_.waiting(); }

 private:
  static Task<Guard> guard_of(Task<AsyncSemaphore::Permit> acquire);
  AsyncSemaphore permits_{1};  // its destructor resumes queued waiters with operation_aborted
};

}  // namespace pelto::async
