// A fair asynchronous counting semaphore.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/async/task.hpp"

namespace pelto::async {

namespace detail {
struct SemaphoreState;
template <class R>
struct Waiter;
}  // namespace detail

// Up to `permits` holders at once; waiters are served in arrival order, and a cancelled
// waiter leaves the queue without a permit.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    // Hands the permit to the next waiter, or back to the semaphore.
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();  // queued waiters resume with operation_aborted
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  Task<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  using WaiterPtr = std::shared_ptr<detail::Waiter<Permit>>;
  static void start_acquire(const std::shared_ptr<detail::SemaphoreState>& state,
                            const WaiterPtr& w);
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace pelto::async
