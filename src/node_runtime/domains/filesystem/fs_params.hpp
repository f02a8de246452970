#pragma once
// What every fs.* operation shares: the blocking-task wrapper, the runner of operations
// on one checked path, and the parameters of those that take only a path.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/blocking.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::filesystem {

// The parameters of the operations on one "path".
struct PathParams {
  std::string path;
};
NodeResult<PathParams> parse_path(const MethodParams& params);

// True when the path's metadata, following links, can be read.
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

// Runs an operation's file work on the blocking pool as `kind`; an exception escaping it
// is reported as the task's panic.
// Not a coroutine itself: callers keep the task in a local before awaiting it,
// which g++ 12 needs to destroy captured temporaries exactly once.
template <class F>
pelto::async::Task<CommandResult> run_fs_blocking(
    F body, pelto::async::BlockingKind kind = pelto::async::BlockingKind::General) {
  return unless_refused(
      pelto::async::run_blocking(kind, [body = std::move(body)]() mutable -> CommandResult {
        try {
          return body();
        } catch (const std::exception& e) {
          return std::unexpected(NodeError::internal(std::string("fs task panicked: ") + e.what()));
        } catch (...) {
          return std::unexpected(NodeError::internal("fs task panicked: non-string panic"));
        }
      }));
}

// A kind of access to a path: the roots the policy grants it and the check of a
// path text against them.
struct PathAccess {
  PathListPtr (*roots)(const FsPolicyState& state);
  NodeResult<std::filesystem::path> (*check)(std::string_view text, const PathList& roots);
};
inline constexpr PathAccess kReadAccess{fs_read_roots, check_read_access};
inline constexpr PathAccess kWriteAccess{fs_write_roots, check_write_access};

// Every fs.* operation: the policy its paths are checked against, the parameters its
// row read, and its invocation.
template <class Params>
using FsOperation = pelto::async::Task<CommandResult>(std::shared_ptr<FsPolicyState> policy,
                                                      Params params, Invocation call);

// The file work of an operation on one checked path, run once on the blocking pool.
template <class Params>
using PathWork = CommandResult (*)(const std::filesystem::path& path, const PathList& roots,
                                   Params params);

// The operations on the one path `params.path`: once `Access` allows it, `Work` runs with
// the roots of that access, as a blocking call of `Kind`.
template <class Params, const PathAccess& Access, PathWork<Params> Work,
          pelto::async::BlockingKind Kind = pelto::async::BlockingKind::General>
pelto::async::Task<CommandResult> run_on_checked_path(std::shared_ptr<FsPolicyState> policy,
                                                      Params params, Invocation) {
  PathListPtr roots = Access.roots(*policy);
  auto path = Access.check(params.path, *roots);
  if (!path) co_return std::unexpected(path.error());
  auto task = run_fs_blocking(
      [path = std::move(*path), roots, params = std::move(params)]() mutable {
        return Work(path, *roots, std::move(params));
      },
      Kind);
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::filesystem
