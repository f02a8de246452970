#pragma once
// Project bindings: which local folders (at most four) a project of the service is bound to on
// this computer, stored as one small JSON file per project named by a hash of its scope.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::workspace {

struct ProjectScope {
  std::string tenant_id;
  std::string user_id;
  std::string project_id;
  std::string node_id;
  bool operator==(const ProjectScope&) const = default;
};

struct ProjectRoot {
  std::string root_id;
  std::string name;
  std::string path;  // canonical absolute folder path
  std::uint64_t order = 0;
  bool operator==(const ProjectRoot&) const = default;
};

struct OutputLocation {
  std::string root_id;
  std::string relative_path;
  bool operator==(const OutputLocation&) const = default;
};

struct ProjectBinding {
  ProjectScope scope;
  std::uint64_t revision = 0;
  std::vector<ProjectRoot> roots;
  std::optional<OutputLocation> output_location;
};

// The whole file, or the errno of the open or read that failed.
std::expected<std::string, int> read_text_file(const std::filesystem::path& path);

// Refuses an empty or all-white-space text, one over 2,048 bytes, or one holding a control
// character (below U+0020, or U+007F to U+009F); the text is never trimmed.
NodeResult<> check_workspace_identifier(std::string_view text);

// 64 lower-case hexadecimal digits: SHA-256 of the scope's compact JSON.
NodeResult<std::string> project_scope_key(const ProjectScope& scope);

// Readers of the records in their camelCase JSON form.
pelto::json::Result<ProjectScope> read_project_scope(const pelto::json::Value& v);
pelto::json::Result<OutputLocation> read_output_location(const pelto::json::Value& v);
pelto::json::Result<ProjectBinding> read_project_binding(const pelto::json::Value& v);

nlohmann::ordered_json scope_json(const ProjectScope& scope);
nlohmann::ordered_json root_json(const ProjectRoot& root);
nlohmann::ordered_json output_location_json(const std::optional<OutputLocation>& location);
nlohmann::ordered_json binding_json(const ProjectBinding& binding);
// The file form: two-space indentation, no final line feed.
std::string binding_file_text(const ProjectBinding& binding);

// Nothing when the project has no binding file.
NodeResult<std::optional<ProjectBinding>> load_project_binding(
    const std::filesystem::path& projects_dir, const ProjectScope& scope);
// Replaces "<key>.json" atomically with a private (0600) file.
NodeResult<> store_project_binding(const std::filesystem::path& projects_dir, std::string_view key,
                                   const ProjectBinding& binding);
NodeResult<> delete_project_binding(const std::filesystem::path& projects_dir,
                                    const ProjectScope& scope);

bool project_binding_eq(const ProjectBinding& a, const ProjectBinding& b);
// Backslashes of the relative path become forward slashes.
std::optional<OutputLocation> normalize_output_location(std::optional<OutputLocation> location);

// Lets the pages read each folder recursively, in order; the first refusal stops, and the
// folders granted before it stay granted.
NodeResult<> grant_workspace_fs_scope(AppHandle& app, const std::vector<std::string>& paths);

}  // namespace pelto::node_runtime::workspace
