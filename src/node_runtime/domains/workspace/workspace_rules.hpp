#pragma once
// The rules files a task gets from its project folders ("AGENTS.override.md", else
// "AGENTS.md"), and the per-project manifest of the files tasks loaded before.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/domains/workspace/project_binding.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::workspace {

struct InstructionSource {
  std::string root_id;
  std::string relative_path;  // "/"-separated, relative to the root
  std::string scope_path;     // the directory whose rules these are; empty for the root's top
  std::string content;
  bool operator==(const InstructionSource&) const = default;
};

struct LoadedSource {
  std::string root_id;
  std::string root_path;
  std::string relative_path;
  bool operator==(const LoadedSource&) const = default;
};

inline constexpr std::size_t kMaxRulesBytes = 32768;
inline constexpr std::size_t kMaxManifestEntries = 4096;
inline constexpr std::uintmax_t kMaxRecordedFileBytes = 512ull << 20;

nlohmann::ordered_json instruction_source_json(const InstructionSource& source);
nlohmann::ordered_json workspace_files_json(const std::vector<InstructionSource>& sources);

// The rules file of `directory` ("/"-separated, empty for the top of the root), if any.
NodeResult<std::optional<InstructionSource>> load_workspace_rules(const ProjectRoot& root,
                                                                  std::string_view directory);
// The rules at the top of each root, in root order, within the combined limit.
NodeResult<std::vector<InstructionSource>> collect_root_rules(
    const std::vector<ProjectRoot>& roots);
NodeResult<> check_rules_total(const std::vector<InstructionSource>& sources);

NodeResult<std::vector<LoadedSource>> read_source_manifest(const std::filesystem::path& directory,
                                                           const ProjectScope& scope);
// Adds the file to the project's manifest (oldest entries fall out beyond 4,096). Callers
// hold the workspace operation lock, so two records never lose each other's entries.
NodeResult<> record_loaded_source(const std::filesystem::path& directory, const ProjectScope& scope,
                                  const ProjectRoot& root, std::string_view relative_path);
std::string source_manifest_json(const std::vector<LoadedSource>& sources);

}  // namespace pelto::node_runtime::workspace
