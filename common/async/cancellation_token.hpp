// A copyable cancellation token with children.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
template <class T>
Task<std::expected<T, Cancelled>> run_until_cancelled(CancellationToken token, Task<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto raced = detail::unless_stopped<Cancelled>(std::move(op), token.cancelled());
  co_return co_await std::move(raced);
}

}  // namespace pelto::async
