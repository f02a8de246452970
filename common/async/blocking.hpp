// The blocking pool, bounded per kind of call, and running a call on another executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async/task.hpp"

namespace pelto::async {

// What a blocking call does, for the pool's shares and queue bounds.
enum class BlockingKind : std::uint8_t { General, FileWalk, AuditWrite, ProcessSpawn };

struct BlockingLimits {
  std::size_t share;  // threads that may run calls of the kind at once
  std::size_t queue;  // calls of the kind that may wait for a thread
};
BlockingLimits blocking_limits(BlockingKind kind);
// Calls of the kind waiting for a thread now (diagnostics and tests).
std::size_t blocking_queued(BlockingKind kind);

// A call refused because its kind's queue was full.
class BlockingQueueFull : public std::runtime_error {
 public:
  explicit BlockingQueueFull(BlockingKind kind);
  BlockingKind kind() const { return kind_; }

 private:
  BlockingKind kind_;
};

namespace detail {

// Queues `job` for the blocking pool; false when the kind's queue is full.
bool submit_blocking(BlockingKind kind, std::function<void()> job);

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

// One call on its way through another executor: it runs `fn` there and then resumes the
// handler parked in the awaiter's gate, or fails it without running `fn`.
template <class Handler, class Back, class F, class... Out>
struct RemoteCall {
  RemoteCall(F f, std::shared_ptr<GateState> g, std::shared_ptr<Parked<Handler, Back>> p)
      : fn(std::move(f)), gate(std::move(g)), parked(std::move(p)) {}

  void run() {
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
    finish(e, std::move(out));
  }

  void finish(std::exception_ptr e, std::tuple<Out...> out) {
    // Posting under the gate's lock: the context cannot be torn down meanwhile.
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;  // abandoned by close_gate, which destroys the handler
    std::erase_if(gate->parked, [&](const auto& p) { return p.get() == parked.get(); });
    asio::post(*parked->back, [h = std::move(*parked->handler), e, out = std::move(out)]() mutable {
      std::apply([&](auto&&... o) { std::move(h)(e, std::move(o)...); }, std::move(out));
    });
    parked->handler.reset();
    parked->back.reset();
  }

  F fn;
  std::shared_ptr<GateState> gate;
  std::shared_ptr<Parked<Handler, Back>> parked;
};

// Hands the call to `submit`, which queues the job it is given and answers nothing, or
// answers why it refused; the handler stays parked in the awaiter's gate until f is done.
template <class... Out, class Submit, class F, class Handler>
void start_run_on(Submit submit, F fn, Handler handler) {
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
  auto call = std::make_shared<RemoteCall<Handler, decltype(back), F, Out...>>(
      std::move(fn), std::move(gate), std::move(parked));
  if (std::exception_ptr refused = submit([call] { call->run(); })) call->finish(refused, {});
}

// Runs f through `submit` (see start_run_on) and resumes on the awaiter's executor.
template <class Submit, class F>
Task<std::invoke_result_t<F>> run_through(Submit submit, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [submit](auto handler, F fn) {
          detail::start_run_on<>(submit, std::move(fn), std::move(handler));
        },
        asio::use_awaitable, std::move(f));
    co_await std::move(op);
  } else {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>,
                                   void(std::exception_ptr, std::optional<R>)>(
        [submit](auto handler, F fn) {
          detail::start_run_on<std::optional<R>>(submit, std::move(fn), std::move(handler));
        },
        asio::use_awaitable, std::move(f));
    auto result = co_await std::move(op);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Posts f to `ex`, runs it there and resumes the awaiting coroutine on its own executor.
// An exception thrown by f is rethrown to the awaiter. Not cancellable once posted. If the
// awaiter's runtime is destroyed before f returns, the awaiter is destroyed with it and
// never resumes.
template <class F>
Task<std::invoke_result_t<F>> run_on(Executor ex, F f) {
  auto submit = [ex](std::function<void()> job) -> std::exception_ptr {
    asio::post(ex, std::move(job));
    return nullptr;
  };
  return detail::run_through(std::move(submit), std::move(f));
}

// Runs f on the process-wide blocking pool (created on first use, fixed size) and resumes
// on the caller's executor, as run_on does. Each kind of call queues apart and runs on at
// most its share of the pool's threads, so a burst of one kind never holds up another;
// when the kind's queue is full, f does not run and the awaiter gets BlockingQueueFull.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(BlockingKind kind, F f) {
  auto submit = [kind](std::function<void()> job) -> std::exception_ptr {
    if (detail::submit_blocking(kind, std::move(job))) return nullptr;
    return std::make_exception_ptr(BlockingQueueFull(kind));
  };
  return detail::run_through(std::move(submit), std::move(f));
}

template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking(BlockingKind::General, std::move(f));
}

// Number of threads in the blocking pool.
std::size_t blocking_pool_size();

}  // namespace pelto::async
