#pragma once
// Parameter readers and the blocking-task wrapper shared by every fs.* operation
// (and by the workspace domain, which runs the same operations).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime::filesystem {

// A text that counts only when params is an object and the member a string.
FsResult<std::string> require_str_param(const nlohmann::json& params, std::string_view name);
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

// Runs an operation's file work on the blocking pool; an exception escaping it
// is reported as the task's panic.
// Not a coroutine itself: callers keep the task in a local before awaiting it,
// which g++ 12 needs to destroy captured temporaries exactly once.
template <class F>
pelto::async::Task<CommandResult> run_fs_blocking(F body) {
  return pelto::async::run_blocking([body = std::move(body)]() mutable -> CommandResult {
    try {
      return body();
    } catch (const std::exception& e) {
      return std::unexpected(NodeError::internal(std::string("fs task panicked: ") + e.what()));
    } catch (...) {
      return std::unexpected(NodeError::internal("fs task panicked: non-string panic"));
    }
  });
}

}  // namespace pelto::node_runtime::filesystem
