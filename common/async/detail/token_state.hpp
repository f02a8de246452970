// The state behind a CancellationToken, shared with the task handles that use one to
// tell that their task has finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "common/async/detail/waiter.hpp"
#include "common/async/task.hpp"

namespace pelto::async::detail {

struct TokenState {
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<WaiterPtr<std::monostate>> waiters;
  std::vector<std::weak_ptr<TokenState>> children;
  std::size_t prune_at = 16;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 0;
};

// Fires the token: wakes its waiters and cancels its children.
void token_cancel(const std::shared_ptr<TokenState>& state);
// Completes once the token has fired; cancellable.
Task<void> token_wait(std::shared_ptr<TokenState> state);

}  // namespace pelto::async::detail
