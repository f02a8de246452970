// A copyable cancellation token with children.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "common/async/race.hpp"
#include "common/async/task.hpp"

namespace pelto::async {

struct Cancelled {};

namespace detail {
struct TokenState;
}  // namespace detail

// Copyable cancellation handle; children are cancelled with their parent.
class CancellationToken {
 public:
  CancellationToken();
  void cancel();
  bool is_cancelled() const;
  // Completes when the token is cancelled; the wait itself is cancellable.
  Task<void> cancelled() const;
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
  auto raced = detail::unless_stopped<Cancelled>(std::move(op), token.cancelled());
  co_return co_await std::move(raced);
}

}  // namespace pelto::async
