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
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/policy/file_work.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

// The domain works under the path-policy service and names its parts as its own.
using namespace pelto::node_runtime::policy;

// The parameters of the operations on one "path".
struct PathParams {
  std::string path;
};
NodeResult<PathParams> parse_path(const MethodParams& params);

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
  // The check resolves the path on disk, so it runs on the pool with the work.
  auto task = run_fs_blocking(
      [roots, params = std::move(params)]() mutable -> CommandResult {
        auto path = Access.check(params.path, *roots);
        if (!path) return std::unexpected(path.error());
        return Work(*path, *roots, std::move(params));
      },
      Kind);
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::filesystem
