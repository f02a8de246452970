#include "common/async/async.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>

namespace pelto::async {

namespace {
thread_local const Runtime* tl_runtime = nullptr;

Task<void> ready() { co_return; }

}  // namespace

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

struct MutexState {
  std::mutex mutex;
  bool locked = false;
  std::deque<WaiterPtr<AsyncMutex::Guard>> waiters;
};

struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  std::deque<WaiterPtr<bool>> waiters;
};

struct TokenState {
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  std::deque<WaiterPtr<std::monostate>> waiters;
  std::vector<std::weak_ptr<TokenState>> children;
  std::size_t prune_at = 16;
};

struct TaskState {
  explicit TaskState(Executor ex) : strand(std::move(ex)) {}
  Executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  bool finished_on_strand = false;   // touched only on the strand
  std::shared_ptr<TokenState> done = std::make_shared<TokenState>();
};

namespace {
// Takes every queued waiter of `state` and finishes each with `ec` and an empty result, outside
// the lock.
template <class State>
void finish_all_waiters(State& state, ErrorCode ec) {
  decltype(state.waiters) all;
  {
    std::lock_guard lock(state.mutex);
    all.swap(state.waiters);
    for (auto& w : all) w->done = true;
  }
  for (auto& w : all) w->finish(ec, {});
}

void token_cancel(const std::shared_ptr<TokenState>& state) {
  std::vector<WaiterPtr<std::monostate>> ready;
  std::vector<std::weak_ptr<TokenState>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    ready.assign(state->waiters.begin(), state->waiters.end());
    state->waiters.clear();
    for (auto& w : ready) w->done = true;
    children.swap(state->children);
  }
  state->cv.notify_all();
  for (auto& w : ready) w->finish({}, {});
  for (auto& c : children) {
    if (auto child = c.lock()) token_cancel(child);
  }
}

Task<void> guarded(Task<void> task, std::string label) {
  try {
    co_await std::move(task);
  } catch (...) {
    auto e = std::current_exception();
    if (is_cancellation(e)) {
      spdlog::debug("{} task cancelled", label);
    } else {
      spdlog::error("{} task panicked: {}", label, describe_exception(e));
    }
  }
}
}  // namespace

void token_start(const std::shared_ptr<TokenState>& state, const WaiterPtr<std::monostate>& w) {
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  if (w->cancel_requested.load()) {
    w->done = true;
    lock.unlock();
    w->finish(asio::error::operation_aborted, {});
  } else if (state->cancelled) {
    w->done = true;
    lock.unlock();
    w->finish({}, {});
  } else {
    state->waiters.push_back(w);
  }
}

void token_remove(const std::weak_ptr<TokenState>& weak, const WaiterPtr<std::monostate>& w) {
  withdraw_waiter(weak, w, std::monostate{});
}

Task<void> token_wait(std::shared_ptr<TokenState> state) {
  std::weak_ptr<TokenState> weak = state;
  auto wait = async_wait<std::monostate>(
      [state](const WaiterPtr<std::monostate>& w) { token_start(state, w); },
      [weak](const WaiterPtr<std::monostate>& w) { token_remove(weak, w); });
  co_await std::move(wait);
}

std::size_t pool_size() {
  std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * hw, 4, 64);
}

Executor blocking_executor() {
  // Never destroyed: a blocking call still running at exit must not hold up process exit.
  static auto* pool = new asio::thread_pool(pool_size());
  return pool->get_executor();
}

void close_gate(const std::shared_ptr<GateState>& state) {
  std::vector<std::shared_ptr<ParkedBase>> parked;
  {
    std::lock_guard lock(state->mutex);
    state->open = false;
    parked.swap(state->parked);
  }
  for (auto& p : parked) p->abandon();
}

asio::execution_context::id CompletionGate::id;

CompletionGate::CompletionGate(asio::execution_context& context)
    : asio::execution_context::service(context) {}

std::shared_ptr<GateState> gate_of(const Executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  return asio::use_service<CompletionGate>(context).state();
}

Task<void> timer_wait(Clock::time_point at) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace detail

std::size_t blocking_pool_size() { return detail::pool_size(); }

Task<void> sleep_for(Clock::duration d) { return detail::timer_wait(Clock::now() + d); }

// ---- Runtime

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      tl_runtime = this;
      for (;;) {
        try {
          context_.run();
          break;
        } catch (const std::exception& e) {
          spdlog::error("runtime thread: unhandled exception: {}", e.what());
        } catch (...) {
          spdlog::error("runtime thread: unhandled exception");
        }
      }
      tl_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop();
  // Blocking calls still running must not complete into the context once it is gone; the
  // coroutines waiting for them are destroyed now, while the context is still whole.
  asio::use_service<detail::CompletionGate>(context_).close();
}

bool Runtime::running_in_this_thread() const { return tl_runtime == this; }

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  stopped_ = true;
  work_.reset();
  context_.stop();
  if (running_in_this_thread()) return;  // the destructor joins
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::check_block_on() const {
  if (running_in_this_thread()) throw std::logic_error("block_on called on a runtime thread");
  if (stopped_) throw std::logic_error("block_on called on a stopped runtime");
}

// ---- AsyncMutex

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
// Waiters still queued resume with operation_aborted rather than stay parked forever.
AsyncMutex::~AsyncMutex() { detail::finish_all_waiters(*state_, asio::error::operation_aborted); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  state_ = nullptr;
  detail::WaiterPtr<Guard> next;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      state->locked = false;
      return;
    }
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
    next->done = true;
  }
  // Ownership passes straight to the next waiter; the lock is never seen free in between.
  next->finish({}, Guard(std::move(state)));
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return detail::async_wait<Guard>(
      [state = state_](const detail::WaiterPtr<Guard>& w) { start_lock(state, w); },
      [weak = std::weak_ptr<detail::MutexState>(state_)](const detail::WaiterPtr<Guard>& w) {
        remove_lock(weak, w);
      });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void AsyncMutex::start_lock(const std::shared_ptr<detail::MutexState>& state,
                            const detail::WaiterPtr<Guard>& w) {
  std::unique_lock lock(state->mutex);
  if (w->done) return;
  if (w->cancel_requested.load()) {
    w->done = true;
    lock.unlock();
    w->finish(asio::error::operation_aborted, Guard());
  } else if (!state->locked) {
    state->locked = true;
    w->done = true;
    lock.unlock();
    w->finish({}, Guard(state));
  } else {
    state->waiters.push_back(w);
  }
}

void AsyncMutex::remove_lock(const std::weak_ptr<detail::MutexState>& weak,
                             const detail::WaiterPtr<Guard>& w) {
  detail::withdraw_waiter(weak, w, Guard());
}

// ---- Notify

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() { detail::finish_all_waiters(*state_, asio::error::operation_aborted); }

void Notify::notify_one() { wake_one(state_); }

void Notify::wake_one(const std::shared_ptr<detail::NotifyState>& state) {
  detail::WaiterPtr<bool> next;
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
  next->finish({}, true);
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
      [state](const detail::WaiterPtr<bool>& w) { start_wait(state, w); },
      [weak](const detail::WaiterPtr<bool>& w) { remove_wait(weak, w); },
      // A permit taken by a waiter cancelled before it resumed goes to the next one.
      [weak](bool& from_permit) {
        if (!from_permit) return;
        if (auto s = weak.lock()) wake_one(s);
      });
  co_await std::move(waiting);
}

void Notify::start_wait(const std::shared_ptr<detail::NotifyState>& state,
                        const detail::WaiterPtr<bool>& w) {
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

void Notify::remove_wait(const std::weak_ptr<detail::NotifyState>& weak,
                         const detail::WaiterPtr<bool>& w) {
  detail::withdraw_waiter(weak, w, false);
}

// ---- CancellationToken

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() { detail::token_cancel(state_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::TokenState>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto& kids = state_->children;
      if (kids.size() >= state_->prune_at) {
        std::erase_if(kids, [](const auto& k) { return k.expired(); });
        state_->prune_at = std::max<std::size_t>(16, kids.size() * 2);
      }
      kids.push_back(child);
      return CancellationToken(child);
    }
  }
  child->cancelled = true;
  return CancellationToken(child);
}

// ---- TaskHandle

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->done->mutex);
  return state_->done->cancelled;
}

void TaskHandle::cancel() {
  if (!state_) return;
  auto state = state_;
  asio::post(state->strand, [state] {
    if (!state->finished_on_strand) state->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> TaskHandle::join() const {
  if (!state_) return ready();
  return detail::token_wait(state_->done);
}

bool TaskHandle::wait_for(Clock::duration d) const {
  if (!state_) return true;
  auto& done = *state_->done;
  std::unique_lock lock(done.mutex);
  return done.cv.wait_for(lock, d, [&] { return done.cancelled; });
}

TaskHandle spawn(Executor ex, Task<void> task, std::string label) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(ex));
  asio::co_spawn(state->strand, detail::guarded(std::move(task), std::move(label)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   state->finished_on_strand = true;
                   state->signal.slot().clear();
                   detail::token_cancel(state->done);
                 }));
  return TaskHandle(state);
}

}  // namespace pelto::async
