#pragma once
// Parameter readers and the blocking-task wrapper shared by every fs.* operation
// (and by the workspace domain, which runs the same operations).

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
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime::filesystem {

// A text that counts only when params is an object and the member a string.
NodeResult<std::string> require_str_param(const nlohmann::json& params, std::string_view name);
std::optional<std::string> str_param(const nlohmann::json& params, std::string_view name);
// A switch counts only as JSON true or false.
bool bool_param(const nlohmann::json& params, std::string_view name, bool fallback);
// A count counts only as a non-negative JSON integer.
std::optional<std::uint64_t> count_param(const nlohmann::json& params, std::string_view name);
std::uint64_t count_param(const nlohmann::json& params, std::string_view name,
                          std::uint64_t fallback);
// A list of texts; members that are not texts are ignored.
std::vector<std::string> str_list_param(const nlohmann::json& params, std::string_view name);
// The member's text when it is a string, "?" otherwise (approval descriptions).
std::string describe_param(const nlohmann::json& params, std::string_view name);

// True when the path's metadata, following links, can be read.
bool path_exists(const std::filesystem::path& path);

// A file operation refused by a full queue of the blocking pool answers with its reason.
inline pelto::async::Task<CommandResult> unless_refused(pelto::async::Task<CommandResult> task) {
  try {
    co_return co_await std::move(task);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return std::unexpected(NodeError::execution_failed(e.what()));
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

// Every fs.* operation: the policy its paths are checked against and the request's parameters.
using FsOperation = pelto::async::Task<CommandResult>(std::shared_ptr<FsPolicyState> policy,
                                                      nlohmann::json params);

// The file work of an operation on one checked path, run on the blocking pool.
using PathWork = CommandResult (*)(const std::filesystem::path& path, const PathList& roots,
                                   const nlohmann::json& params);

// The operations on the one "path" parameter: once `Access` allows it, `Work` runs
// with the roots of that access, as a blocking call of `Kind`.
template <const PathAccess& Access, PathWork Work,
          pelto::async::BlockingKind Kind = pelto::async::BlockingKind::General>
pelto::async::Task<CommandResult> run_on_checked_path(std::shared_ptr<FsPolicyState> policy,
                                                      nlohmann::json params) {
  auto text = require_str_param(params, "path");
  if (!text) co_return std::unexpected(text.error());
  PathListPtr roots = Access.roots(*policy);
  auto path = Access.check(*text, *roots);
  if (!path) co_return std::unexpected(path.error());
  auto task = run_fs_blocking([path = std::move(*path), roots,
                               params = std::move(params)]() { return Work(path, *roots, params); },
                              Kind);
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::filesystem
