// Coroutine tasks on Boost.Asio and the handle of a spawned task.
//
// Cancellation model: every wait in common/async is cancellable through the awaiting
// coroutine's cancellation slot (terminal, partial or total). A cancelled wait throws
// boost::system::system_error with asio::error::operation_aborted, and a wait whose
// cancellation arrives before its completion is delivered completes as cancelled (the
// lock, permit or value it would have received goes to the next waiter instead).
//
// Tasks started with spawn() or Runtime::block_on() run on their own strand, so cancellation
// emitted into them never races their own execution.
//
// g++ 12 destroys some temporaries twice when they appear inside a co_await expression
// (closures and aggregates passed by value). Build the awaitable in its own statement:
//   auto op = with_deadline(mutex.lock(), 1s);
//   auto result = co_await std::move(op);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelto::async {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// True when `e` is the exception a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);
// The message of a caught exception, or "unknown exception" for one that is not a std::exception.
std::string describe_exception(const std::exception_ptr& e);

namespace detail {

struct TaskState;

template <class T>
struct TaskValueOf {
  using type = T;
};
template <>
struct TaskValueOf<void> {
  using type = std::monostate;
};

}  // namespace detail

// How a wake-up reaches the coroutine it wakes. Later queues the coroutine behind the waker's
// own work. Here resumes it inside the waker's call when its executor allows (its strand idle
// and this thread one of its context's), sparing a trip through the scheduler and, on a runtime
// of several threads, a wake of another thread; only for a waker that holds no lock and can let
// the woken coroutine run first.
enum class Resume { Later, Here };

// What a task yields as a value: T, or std::monostate for a Task<void>.
template <class T>
using TaskValue = typename detail::TaskValueOf<T>::type;

namespace detail {

// A task's value in an optional, so that completion handlers can be called without one.
template <class T>
Task<std::optional<typename TaskValueOf<T>::type>> boxed(Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// Handle to a spawned task. Copies share the task; dropping every handle does not cancel it.
class TaskHandle {
 public:
  TaskHandle() = default;  // refers to no task; reports finished
  bool finished() const;
  // Emits terminal cancellation into the task (no effect once finished).
  void cancel();
  // Waits for the task to finish; the wait is cancellable and does not cancel the task.
  Task<void> join() const;
  // Blocking wait from a non-runtime thread; true if the task finished in time.
  bool wait_for(Clock::duration d) const;

 private:
  friend TaskHandle spawn(Executor ex, Task<void> task, std::string label);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts task on its own strand of ex. An exception escaping the task is logged as
// "<label> task panicked: <what>" (a cancellation only at debug level) and the handle
// reports finished.
[[nodiscard]] TaskHandle spawn(Executor ex, Task<void> task, std::string label);

}  // namespace pelto::async
