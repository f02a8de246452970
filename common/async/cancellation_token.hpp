// A copyable cancellation token with children.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/race.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

struct Cancelled {};

namespace detail {
struct TokenState;
}  // namespace detail

// Withdraws its callback when dropped. A callback already running on another thread is not
// waited for, so it must hold what it touches.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::weak_ptr<detail::TokenState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelCallback(CancelCallback&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_) {}
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { withdraw(); }

 private:
  void withdraw();
  std::weak_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

// Copyable cancellation handle; children are cancelled with their parent.
class CancellationToken {
 public:
  CancellationToken();
  void cancel();
  bool is_cancelled() const;
  // Completes when the token is cancelled; the wait itself is cancellable.
  Task<void> cancelled() const;
  CancellationToken child() const;
  // Runs `fn` once when the token fires, or at once when it has: a wake-up that needs no
  // waiting task.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Runs op until the token fires; then op is cancelled through its slot and awaited. Returns
// Cancelled unless op still finished normally. An already cancelled token does not start op.
// Cancelling the caller cancels op. A token callback cancels op, rather than a second task
// raced against it that would have to be stopped and awaited whenever op ends first.
template <class T>
Task<std::expected<T, Cancelled>> run_until_cancelled(CancellationToken token, Task<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto ex = co_await asio::this_coro::executor;
  auto state = co_await asio::this_coro::cancellation_state;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal](asio::cancellation_type type) { signal->emit(type); });
  }
  // The signal is emitted on op's executor, whatever thread fires the token.
  auto callback = token.on_cancel([ex, signal, fired] {
    fired->store(true);
    asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  std::exception_ptr failure;
  std::optional<TaskValue<T>> value;
  try {
    auto run = asio::co_spawn(ex, detail::boxed(std::move(op)),
                              asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    value = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (caller.is_connected()) caller.clear();
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Cancelled>{};
    } else {
      co_return std::move(*value);
    }
  }
  if (fired->load()) co_return std::unexpected(Cancelled{});
  std::rethrow_exception(failure);
}

}  // namespace pelto::async
