// Asynchronous runtime and coroutine primitives built on Boost.Asio.
//
// Cancellation model: every wait below is cancellable through the awaiting coroutine's
// cancellation slot (terminal, partial or total). A cancelled wait throws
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

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pelto::async {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

struct TimedOut {};
struct Cancelled {};

// True when `e` is the exception a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);
// The message of a caught exception, or "unknown exception" for one that is not a std::exception.
std::string describe_exception(const std::exception_ptr& e);

namespace detail {

// A coroutine parked on one of the primitives. `done` is guarded by the owning primitive's
// mutex; whoever sets it (completion or cancellation) is the only one to call finish().
template <class R>
struct Waiter {
  std::move_only_function<void(ErrorCode, R)> complete;  // posts to the waiter's executor
  std::atomic<bool> cancel_requested{false};
  bool done = false;

  void finish(ErrorCode ec, R result) {
    auto f = std::move(complete);
    complete = nullptr;
    if (f) f(ec, std::move(result));
  }
};
template <class R>
using WaiterPtr = std::shared_ptr<Waiter<R>>;

// Takes a cancelled waiter off its primitive's queue and tells it so, unless it already finished;
// `State` holds the primitive's `mutex` and `waiters`.
template <class State, class R>
void withdraw_waiter(const std::weak_ptr<State>& weak, const WaiterPtr<R>& w, R aborted_value) {
  auto state = weak.lock();
  if (!state) return;
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  w->done = true;
  std::erase(state->waiters, w);
  lock.unlock();
  w->finish(asio::error::operation_aborted, std::move(aborted_value));
}

template <class R>
struct NoDiscard {
  void operator()(R&) const {}
};

// Removes a cancelled waiter from its primitive; lives in the awaiting coroutine's slot.
template <class R, class Remove>
struct WaitCanceller {
  Remove remove;
  std::weak_ptr<Waiter<R>> waiter;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) {
      w->cancel_requested.store(true);
      remove(w);
    }
  }
};

// Starts a wait on a primitive.
//   start(waiter):   under the primitive's lock, completes the waiter at once or queues it;
//                    must finish it as cancelled if waiter->cancel_requested is already set.
//   remove(waiter):  called on cancellation; dequeues and finishes the waiter if still queued.
//   discard(result): a successful result arrived after cancellation was requested; hand it on.
template <class R, class Start, class Remove, class Discard = NoDiscard<R>>
Task<R> async_wait(Start start, Remove remove, Discard discard = {}) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(ErrorCode, R)>(
      [start = std::move(start), remove = std::move(remove),
       discard = std::move(discard)](auto handler) mutable {
        auto waiter = std::make_shared<Waiter<R>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        waiter->complete = [h = std::move(handler), ex, discard = std::move(discard),
                            weak = std::weak_ptr<Waiter<R>>(waiter)](ErrorCode ec,
                                                                     R result) mutable {
          // A continuation of whoever completes the wait: a runtime thread runs it next
          // rather than waking another thread for it.
          asio::defer(ex, [h = std::move(h), ec, result = std::move(result),
                           discard = std::move(discard), w = weak.lock()]() mutable {
            if (!ec && w && w->cancel_requested.load()) {
              discard(result);
              [[maybe_unused]] R dropped = std::move(result);  // a lock guard releases here
              std::move(h)(ErrorCode(asio::error::operation_aborted), R{});
              return;
            }
            std::move(h)(ec, std::move(result));
          });
        };
        // Installed before start(): once queued, the waiter may resume on another thread.
        if (slot.is_connected()) {
          slot.template emplace<WaitCanceller<R, Remove>>(WaitCanceller<R, Remove>{remove, waiter});
        }
        start(waiter);
      },
      asio::use_awaitable);
}

template <class T>
Task<std::optional<T>> boxed(Task<T> op) {
  co_return co_await std::move(op);
}

struct MutexState;
struct NotifyState;
struct TokenState;
struct TaskState;

void token_start(const std::shared_ptr<TokenState>& state, const WaiterPtr<std::monostate>& w);
void token_remove(const std::weak_ptr<TokenState>& state, const WaiterPtr<std::monostate>& w);
Task<void> token_wait(std::shared_ptr<TokenState> state);

Executor blocking_executor();

// Runs op against `other` (a wait that never fails on its own). If op finished normally it
// wins even when `other` came first, so a late result is never thrown away.
template <class T, class Other>
Task<std::expected<T, int>> race(Task<T> op, Task<Other> other) {
  // Every temporary stays out of the co_await expressions (see the g++ 12 note above).
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto first = asio::co_spawn(ex, std::move(op), asio::deferred);
    auto second = asio::co_spawn(ex, std::move(other), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, e0, e1] = co_await std::move(wait);
    if (!e0) co_return std::expected<void, int>{};
    if (order[0] == 1 && !e1) co_return std::unexpected(1);
    std::rethrow_exception(e0);
  } else {
    auto first = asio::co_spawn(ex, boxed(std::move(op)), asio::deferred);
    auto second = asio::co_spawn(ex, std::move(other), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, e0, r0, e1] = co_await std::move(wait);
    if (!e0) co_return std::move(*r0);
    if (order[0] == 1 && !e1) co_return std::unexpected(1);
    std::rethrow_exception(e0);
  }
}

Task<void> timer_wait(Clock::time_point at);

}  // namespace detail

// The asynchronous runtime: one io_context run by a pool of threads.
class Runtime {
 public:
  // threads == 0 picks the hardware concurrency, at least 2.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stops and joins; must not run on one of its own threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }
  bool running_in_this_thread() const;
  // Stops the threads; pending work is abandoned and destroyed with the runtime.
  void stop();

  // Runs a task to completion from a thread that is not one of the runtime's (tests, main).
  // An exception escaping the task is rethrown here; if the runtime stops first,
  // std::future_error (broken_promise) is thrown. Throws std::logic_error on a runtime thread.
  template <class T>
  T block_on(Task<T> task);

 private:
  void check_block_on() const;

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::mutex stop_mutex_;
};

template <class T>
T Runtime::block_on(Task<T> task) {
  check_block_on();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto strand = asio::make_strand(executor());
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task), [promise](std::exception_ptr e) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value();
    });
  } else {
    asio::co_spawn(strand, detail::boxed(std::move(task)),
                   [promise](std::exception_ptr e, std::optional<T> v) {
                     if (e)
                       promise->set_exception(e);
                     else
                       promise->set_value(std::move(*v));
                   });
  }
  return future.get();
}

namespace detail {

// A completion parked while its work runs elsewhere (the blocking pool, another runtime).
struct ParkedBase {
  virtual ~ParkedBase() = default;
  // Destroys the awaiting handler without resuming it; its context is going away.
  virtual void abandon() = 0;
};

// What completions travelling back to one execution context go through. The context's
// owner closes it before the context dies: later completions are dropped, parked
// handlers are destroyed while their context is still alive.
struct GateState {
  std::mutex mutex;
  bool open = true;
  std::vector<std::shared_ptr<ParkedBase>> parked;
};

// Closes `state` and destroys the handlers parked in it (outside the lock, as
// destroying a coroutine frame may run arbitrary destructors).
void close_gate(const std::shared_ptr<GateState>& state);

// One gate per execution context, closed by the context's shutdown at the latest.
class CompletionGate final : public asio::execution_context::service {
 public:
  using key_type = CompletionGate;
  static asio::execution_context::id id;
  explicit CompletionGate(asio::execution_context& context);
  const std::shared_ptr<GateState>& state() const { return state_; }
  void close() { close_gate(state_); }

 private:
  void shutdown() override { close(); }
  std::shared_ptr<GateState> state_ = std::make_shared<GateState>();
};

std::shared_ptr<GateState> gate_of(const Executor& ex);

template <class H, class Back>
struct Parked final : ParkedBase {
  Parked(H h, Back b) : handler(std::move(h)), back(std::move(b)) {}
  void abandon() override {
    handler.reset();
    back.reset();
  }
  std::optional<H> handler;  // guarded by the gate's mutex until taken
  std::optional<Back> back;
};

// Posts f to `ex`; the handler stays parked in the awaiter's gate until f is done.
template <class... Out, class F, class Handler>
void start_run_on(const Executor& ex, F fn, Handler handler) {
  auto back = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  auto gate = gate_of(back);
  using P = Parked<Handler, decltype(back)>;
  auto parked = std::make_shared<P>(std::move(handler), std::move(back));
  {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;  // the awaiter's context is already shutting down
    gate->parked.push_back(parked);
  }
  asio::post(ex, [fn = std::move(fn), gate = std::move(gate),
                  parked = std::move(parked)]() mutable {
    std::exception_ptr e;
    std::tuple<Out...> out;
    try {
      if constexpr (sizeof...(Out) == 0) {
        fn();
      } else {
        std::get<0>(out).emplace(fn());
      }
    } catch (...) {
      e = std::current_exception();
    }
    // Posting under the gate's lock: the context cannot be torn down meanwhile.
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;  // abandoned by close_gate, which destroys the handler
    std::erase_if(gate->parked, [&](const auto& p) { return p.get() == parked.get(); });
    asio::post(*parked->back, [h = std::move(*parked->handler), e, out = std::move(out)]() mutable {
      std::apply([&](auto&&... o) { std::move(h)(e, std::move(o)...); }, std::move(out));
    });
    parked->handler.reset();
    parked->back.reset();
  });
}

}  // namespace detail

// Posts f to `ex`, runs it there and resumes the awaiting coroutine on its own executor.
// An exception thrown by f is rethrown to the awaiter. Not cancellable once posted. If the
// awaiter's runtime is destroyed before f returns, the awaiter is destroyed with it and
// never resumes.
template <class F>
Task<std::invoke_result_t<F>> run_on(Executor ex, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [ex](auto handler, F fn) { detail::start_run_on<>(ex, std::move(fn), std::move(handler)); },
        asio::use_awaitable, std::move(f));
    co_await std::move(op);
  } else {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>,
                                   void(std::exception_ptr, std::optional<R>)>(
        [ex](auto handler, F fn) {
          detail::start_run_on<std::optional<R>>(ex, std::move(fn), std::move(handler));
        },
        asio::use_awaitable, std::move(f));
    auto result = co_await std::move(op);
    co_return std::move(*result);
  }
}

// Runs f on the process-wide bounded blocking pool (created on first use, fixed size) and
// resumes on the caller's executor; exceptions propagate to the awaiter.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  return run_on(detail::blocking_executor(), std::move(f));
}

// Number of threads in the blocking pool.
std::size_t blocking_pool_size();

// Sleeps on the current executor; cancellable.
Task<void> sleep_for(Clock::duration d);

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
  static void start_lock(const std::shared_ptr<detail::MutexState>& state,
                         const detail::WaiterPtr<Guard>& w);
  static void remove_lock(const std::weak_ptr<detail::MutexState>& state,
                          const detail::WaiterPtr<Guard>& w);
  std::shared_ptr<detail::MutexState> state_;
};

// Wake-up signal that cannot lose a wake-up.
class Notify {
 public:
  Notify();
  ~Notify();  // queued waiters resume with operation_aborted
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores one permit (at most one) if none waits.
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();
  // Consumes the permit or waits for a notification; cancellable.
  Task<void> notified();
  // Number of queued waiters (diagnostics and tests).
  std::size_t waiting() const;

 private:
  // The flag tells whether the wake-up came from notify_one (and so must be handed on if the
  // waiter was cancelled before it resumed).
  static void start_wait(const std::shared_ptr<detail::NotifyState>& state,
                         const detail::WaiterPtr<bool>& w);
  static void remove_wait(const std::weak_ptr<detail::NotifyState>& state,
                          const detail::WaiterPtr<bool>& w);
  static void wake_one(const std::shared_ptr<detail::NotifyState>& state);
  static Task<void> wait(std::shared_ptr<detail::NotifyState> state);
  std::shared_ptr<detail::NotifyState> state_;
};

// One-shot reply slot; a cheap copyable handle to shared state. Every waiter receives a copy
// of the value (T must be copyable), or nullopt once the slot is closed without a value.
// Whoever drops a pending slot should close() it, or its waiters stay parked.
template <class T>
class ReplySlot {
 public:
  ReplySlot() : state_(std::make_shared<State>()) {}

  // First set wins; false if already set or closed.
  bool set(T value) {
    std::vector<detail::WaiterPtr<std::optional<T>>> ready;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->closed) return false;
      state_->value.emplace(std::move(value));
      ready = take_all(*state_);
    }
    for (auto& w : ready) w->finish({}, state_->value);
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

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Waits for the value or the close; cancellable.
  Task<std::optional<T>> wait() {
    using R = std::optional<T>;
    return detail::async_wait<R>(
        [state = state_](const detail::WaiterPtr<R>& w) {
          std::unique_lock lock(state->mutex);
          if (w->done) return;
          if (w->cancel_requested.load()) {
            w->done = true;
            lock.unlock();
            w->finish(asio::error::operation_aborted, std::nullopt);
          } else if (state->value || state->closed) {
            w->done = true;
            lock.unlock();
            w->finish({}, state->value);  // the value never changes once set
          } else {
            state->waiters.push_back(w);
          }
        },
        [weak = std::weak_ptr<State>(state_)](const detail::WaiterPtr<R>& w) {
          detail::withdraw_waiter(weak, w, R(std::nullopt));
        });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    std::deque<detail::WaiterPtr<std::optional<T>>> waiters;
  };
  static std::vector<detail::WaiterPtr<std::optional<T>>> take_all(State& s) {
    std::vector<detail::WaiterPtr<std::optional<T>>> out(s.waiters.begin(), s.waiters.end());
    s.waiters.clear();
    for (auto& w : out) w->done = true;
    return out;
  }
  std::shared_ptr<State> state_;
};

// Runs op with a deadline; on expiry op is cancelled (terminal cancellation through its slot),
// awaited, and TimedOut returned. If op still finished normally its result is returned.
// Cancelling the caller cancels both and rethrows op's exception.
template <class T>
Task<std::expected<T, TimedOut>> with_deadline_at(Task<T> op, Clock::time_point at) {
  auto raced = detail::race(std::move(op), detail::timer_wait(at));
  auto r = co_await std::move(raced);
  if (!r) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*r);
  }
}

template <class T>
Task<std::expected<T, TimedOut>> with_deadline(Task<T> op, Clock::duration d) {
  return with_deadline_at(std::move(op), Clock::now() + d);
}

// Copyable cancellation handle; children are cancelled with their parent.
class CancellationToken {
 public:
  CancellationToken();
  void cancel();
  bool is_cancelled() const;
  // Completes when the token is cancelled; the wait itself is cancellable.
  Task<void> cancelled() const { return detail::token_wait(state_); }
  CancellationToken child() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Runs op until the token fires; then op is cancelled through its slot and awaited. Returns
// Cancelled unless op still finished normally. An already cancelled token does not start op.
template <class T>
Task<std::expected<T, Cancelled>> run_until_cancelled(CancellationToken token, Task<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto raced = detail::race(std::move(op), token.cancelled());
  auto r = co_await std::move(raced);
  if (!r) co_return std::unexpected(Cancelled{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Cancelled>{};
  } else {
    co_return std::move(*r);
  }
}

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
