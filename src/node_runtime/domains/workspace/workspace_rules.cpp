#include "node_runtime/domains/workspace/workspace_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/encoding/encoding.hpp"
#include "common/files/dir.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "node_runtime/domains/workspace/workspace_paths.hpp"
#include "node_runtime/policy/fs_open.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;
namespace json = pelto::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kRulesNames[] = {"AGENTS.override.md", "AGENTS.md"};

NodeError errno_io(int err) { return NodeError::io(std::error_code(err, std::generic_category())); }

json::Result<LoadedSource> read_loaded_source(const json::Value& v) {
  static constexpr std::string_view kNames[] = {"rootId", "rootPath", "relativePath"};
  LoadedSource out;
  std::string* slots[] = {&out.root_id, &out.root_path, &out.relative_path};
  if (v.is_array()) {
    if (v.items.size() != 3) {
      return std::unexpected(
          json::invalid_length(v.items.size(), "struct LoadedSource with 3 elements"));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      auto s = json::read_string(v.items[i]);
      if (!s) return std::unexpected(s.error());
      *slots[i] = std::move(*s);
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct LoadedSource"));
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : v.members) {
    auto it = std::find(std::begin(kNames), std::end(kNames), key);
    if (it == std::end(kNames)) {
      return std::unexpected(json::custom_error(
          "unknown field `" + key + "`, expected one of `rootId`, `rootPath`, `relativePath`"));
    }
    const auto i = static_cast<std::size_t>(it - std::begin(kNames));
    if (seen[i]) return std::unexpected(json::duplicate_field(key));
    seen[i] = true;
    auto s = json::read_string(value);
    if (!s) return std::unexpected(s.error());
    *slots[i] = std::move(*s);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(kNames[i]));
  }
  return out;
}

std::string normalize_relative(std::string_view text) {
  auto prefixes = relative_prefixes(text);
  return prefixes.empty() ? std::string() : prefixes.back();
}

fs::path manifest_path(const fs::path& directory, const std::string& key) {
  return directory / (key + ".sources.json");
}

}  // namespace

OJson instruction_source_json(const InstructionSource& source) {
  OJson j = OJson::object();
  j["rootId"] = source.root_id;
  j["relativePath"] = source.relative_path;
  j["scopePath"] = source.scope_path;
  j["content"] = source.content;
  return j;
}

OJson workspace_files_json(const std::vector<InstructionSource>& sources) {
  OJson out = OJson::array();
  for (const auto& s : sources) out.push_back(instruction_source_json(s));
  return out;
}

NodeResult<std::optional<InstructionSource>> load_workspace_rules(const ProjectRoot& root,
                                                                  std::string_view directory) {
  for (const auto name : kRulesNames) {
    const std::string relative =
        directory.empty() ? std::string(name) : std::string(directory) + "/" + std::string(name);
    auto path = check_workspace_path(root.path, relative);
    if (!path) return std::unexpected(path.error());
    // Read beneath the root, so a folder swapped for a link after the check leads nowhere.
    auto located = policy::locate(*path, {fs::path(root.path)}, policy::Admit::Read);
    if (!located) return std::unexpected(located.error());
    auto st = located->parent.stat_entry(located->name);
    if (!st) {
      if (st.error().code == ENOENT) continue;
      return std::unexpected(errno_io(st.error().code));
    }
    const auto too_large = [] {
      return std::unexpected(NodeError::validation_failed(
          "WORKSPACE_RULES_TOO_LARGE: instruction files must fit within 32 KiB"));
    };
    if (!S_ISREG(st->st_mode) || static_cast<std::uintmax_t>(st->st_size) > kMaxRulesBytes) {
      return too_large();
    }
    auto text = files::read_bounded_beneath(located->parent, located->name, kMaxRulesBytes);
    if (!text && text.error().code == EFBIG) return too_large();
    if (!text) return std::unexpected(policy::file_error(text.error()));
    if (!encoding::is_valid_utf8(*text)) {
      return std::unexpected(NodeError::io("stream did not contain valid UTF-8"));
    }
    return InstructionSource{root.root_id, relative, std::string(directory), std::move(*text)};
  }
  return std::nullopt;
}

NodeResult<std::vector<InstructionSource>> collect_root_rules(
    const std::vector<ProjectRoot>& roots) {
  std::vector<InstructionSource> out;
  for (const auto& root : roots) {
    auto found = load_workspace_rules(root, "");
    if (!found) return std::unexpected(found.error());
    if (*found) out.push_back(std::move(**found));
  }
  if (auto r = check_rules_total(out); !r) return std::unexpected(r.error());
  return out;
}

NodeResult<> check_rules_total(const std::vector<InstructionSource>& sources) {
  std::size_t total = 0;
  for (const auto& s : sources) total += s.content.size();
  if (total > kMaxRulesBytes) {
    return std::unexpected(NodeError::validation_failed(
        "WORKSPACE_RULES_TOO_LARGE: combined instructions exceed 32 KiB"));
  }
  return {};
}

NodeResult<std::vector<LoadedSource>> read_source_manifest(const fs::path& directory,
                                                           const ProjectScope& scope) {
  auto key = project_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const auto file = manifest_path(directory, *key);
  auto text = read_text_file(file);
  if (!text && text.error() == ENOENT) return std::vector<LoadedSource>{};
  if (!text) return std::unexpected(errno_io(text.error()));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(NodeError::serialization(value.error()));
  auto list = json::read_array(*value, read_loaded_source);
  if (!list) return std::unexpected(NodeError::serialization(list.error()));
  if (list->size() > kMaxManifestEntries) {
    return std::unexpected(
        NodeError::validation_failed("Workspace source manifest exceeds the file limit"));
  }
  return std::move(*list);
}

NodeResult<> record_loaded_source(const fs::path& directory, const ProjectScope& scope,
                                  const ProjectRoot& root, std::string_view relative_path) {
  auto path = check_workspace_path(root.path, relative_path);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return std::unexpected(errno_io(errno));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxRecordedFileBytes) return {};
  LoadedSource entry{root.root_id, root.path, normalize_relative(relative_path)};
  auto list = read_source_manifest(directory, scope);
  if (!list) return std::unexpected(list.error());
  if (std::find(list->begin(), list->end(), entry) != list->end()) return {};
  if (list->size() >= kMaxManifestEntries) {
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(
                                                   list->size() - (kMaxManifestEntries - 1)));
  }
  list->push_back(std::move(entry));
  if (auto r = files::ensure_dir(directory); !r)
    return std::unexpected(NodeError::io(r.error().reason()));
  auto key = project_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto written =
      files::write_atomic(manifest_path(directory, *key), source_manifest_json(*list), 0600);
  if (!written) return std::unexpected(NodeError::io(written.error().reason()));
  return {};
}

std::string source_manifest_json(const std::vector<LoadedSource>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"rootId\":";
    json::append_string(out, sources[i].root_id);
    out += ",\"rootPath\":";
    json::append_string(out, sources[i].root_path);
    out += ",\"relativePath\":";
    json::append_string(out, sources[i].relative_path);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace pelto::node_runtime::workspace
