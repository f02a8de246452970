#pragma once
// The pages' commands on a project's binding: save, get and remove it, list one folder of a
// bound root, and declare the files a local editor has open.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::workspace {

struct ProjectRootInput {
  std::optional<std::string> root_id;
  std::optional<std::string> name;
  std::string path;
};
pelto::json::Result<ProjectRootInput> read_project_root_input(const pelto::json::Value& v);

struct SaveRequest {
  ProjectScope scope;
  std::vector<ProjectRootInput> roots;
  std::optional<std::uint64_t> expected_revision;
  std::optional<OutputLocation> output_location;
};

inline constexpr std::size_t kMaxProjectRoots = 4;
inline constexpr std::size_t kMaxListEntries = 5000;
inline constexpr std::size_t kMaxEditorPaths = 16;
inline constexpr std::size_t kMaxEditorSessions = 1024;

// The stored binding. `app` (may be null) lets the pages read the saved folders.
pelto::async::Task<NodeResult<ProjectBinding>> project_workspace_save(
    std::shared_ptr<WorkspaceState> state, std::shared_ptr<AppHandle> app, SaveRequest request);
pelto::async::Task<NodeResult<std::optional<ProjectBinding>>> project_workspace_get(
    std::shared_ptr<WorkspaceState> state, ProjectScope scope);
pelto::async::Task<NodeResult<>> project_workspace_remove(
    std::shared_ptr<WorkspaceState> state, ProjectScope scope,
    std::optional<std::uint64_t> expected_revision);

// {"entries": [{"isDir", "name"}...], "truncated"}; an unbound project fails with the plain
// text "WORKSPACE_NOT_BOUND", other failures with their display text.
pelto::async::Task<std::expected<nlohmann::json, std::string>> project_workspace_list(
    std::shared_ptr<WorkspaceState> state, ProjectScope scope, std::string root_id,
    std::string relative_path);

NodeResult<std::filesystem::path> check_editor_path(std::string_view text);
pelto::async::Task<NodeResult<>> project_workspace_set_editor_paths(
    std::shared_ptr<WorkspaceState> state, std::string window_label, std::string owner_id,
    std::vector<std::string> paths);
// A destroyed window's editor sessions go.
pelto::async::Task<void> remove_window_editor_sessions(std::shared_ptr<WorkspaceState> state,
                                                       std::string window_label);

}  // namespace pelto::node_runtime::workspace
