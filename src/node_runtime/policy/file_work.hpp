#pragma once
// File work on the blocking pool as every user of the path policy does it: a call the pool has
// no room for answers at once with a reason to try again, and nothing of it runs.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::policy {

// True when the path's metadata, following links, can be read; blocking.
bool path_exists(const std::filesystem::path& path);

// The answer to a call the blocking pool had no room for: nothing of it ran, and the same
// call may go through once the pool has caught up.
inline NodeError blocking_pool_busy(const pelto::async::BlockingQueueFull& e) {
  return NodeError::execution_failed(std::string(e.what()) + "; try again shortly");
}

// A file operation refused by a full queue of the blocking pool answers with its reason.
inline pelto::async::Task<CommandResult> unless_refused(pelto::async::Task<CommandResult> task) {
  try {
    co_return co_await std::move(task);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return std::unexpected(blocking_pool_busy(e));
  }
}

// Runs f, which answers a NodeResult, on the blocking pool as `kind`; when the pool has no
// room f does not run, and the answer is blocking_pool_busy.
template <class F>
pelto::async::Task<std::invoke_result_t<F>> run_blocking_or_busy(
    F f, pelto::async::BlockingKind kind = pelto::async::BlockingKind::General) {
  try {
    auto op = pelto::async::run_blocking(kind, std::move(f));
    co_return co_await std::move(op);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return std::unexpected(blocking_pool_busy(e));
  }
}

}  // namespace pelto::node_runtime::policy
