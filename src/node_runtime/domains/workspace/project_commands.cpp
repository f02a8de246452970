#include "node_runtime/domains/workspace/project_commands.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/workspace/workspace_paths.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;
namespace json = pelto::json;

namespace {

NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }

NodeError errno_io(int err) { return NodeError::io(std::error_code(err, std::generic_category())); }

NodeResult<fs::path> real_path(const fs::path& p) {
  char buffer[PATH_MAX];
  if (::realpath(p.c_str(), buffer) == nullptr) return std::unexpected(errno_io(errno));
  return fs::path(buffer);
}

bool directory_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

json::Result<ProjectRootInput> read_project_root_input(const json::Value& v) {
  static const std::array<json::Field<ProjectRootInput>, 3> kFields = {
      json::field("rootId", &ProjectRootInput::root_id).defaulted(),
      json::field("name", &ProjectRootInput::name).defaulted(),
      json::field("path", &ProjectRootInput::path),
  };
  return json::read_record(v, "struct ProjectRootInput", kFields);
}

namespace {

// Checks the request against the folders on disk and the stored binding, and stores the new
// binding: file work, so it runs on the blocking pool, under the binding lock.
NodeResult<ProjectBinding> save_binding(const fs::path& projects_dir, SaveRequest request) {
  auto key = project_scope_key(request.scope);
  if (!key) return std::unexpected(key.error());
  if (request.roots.size() > kMaxProjectRoots) {
    return std::unexpected(invalid("A project supports at most 4 folders"));
  }
  auto current = load_project_binding(projects_dir, request.scope);
  if (!current) return std::unexpected(current.error());
  const std::uint64_t revision = *current ? (*current)->revision : 0;
  if (!request.expected_revision || *request.expected_revision != revision) {
    return std::unexpected(invalid("WORKSPACE_REVISION_CONFLICT: reload the project binding"));
  }
  std::vector<ProjectRoot> roots;
  for (std::size_t i = 0; i < request.roots.size(); ++i) {
    const auto& input = request.roots[i];
    if (auto r = check_workspace_identifier(input.path); !r) return std::unexpected(r.error());
    if (!input.path.starts_with('/')) {
      return std::unexpected(invalid("Project folder must be an absolute path"));
    }
    auto canonical = real_path(input.path);
    if (!canonical) return std::unexpected(canonical.error());
    if (!directory_at(*canonical)) {
      return std::unexpected(invalid("Project folder must be an existing directory"));
    }
    const std::string path = policy::path_text(*canonical);
    for (const auto& earlier : roots) {
      if (earlier.path == path) return std::unexpected(invalid("Project folders must be unique"));
    }
    const ProjectRoot* known = nullptr;
    if (*current) {
      for (const auto& r : (*current)->roots) {
        if (r.path == path) known = &r;
      }
    }
    std::string root_id = input.root_id ? *input.root_id
                          : known       ? known->root_id
                                        : "root-" + encoding::uuid_v4();
    if (auto r = check_workspace_identifier(root_id); !r) return std::unexpected(r.error());
    for (const auto& earlier : roots) {
      if (earlier.root_id == root_id) {
        return std::unexpected(invalid("Project root ids must be unique"));
      }
    }
    std::string name = input.name ? *input.name
                       : known    ? known->name
                                  : policy::path_text(canonical->filename());
    if (auto r = check_workspace_identifier(name); !r) return std::unexpected(r.error());
    roots.push_back({std::move(root_id), std::move(name), path, i});
  }
  auto output = normalize_output_location(std::move(request.output_location));
  if (output) {
    auto root = find_workspace_root(roots, output->root_id);
    if (!root) return std::unexpected(root.error());
    auto resolved = check_workspace_path((*root)->path, output->relative_path);
    if (!resolved) return std::unexpected(resolved.error());
    struct stat st{};
    if (::stat(resolved->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return std::unexpected(invalid("Output location must be a directory"));
    }
  }
  std::uint64_t next = revision + 1;
  if (*current && (*current)->roots == roots && (*current)->output_location == output) {
    next = revision;
  }
  ProjectBinding stored{request.scope, next, std::move(roots), std::move(output)};
  if (auto r = store_project_binding(projects_dir, *key, stored); !r) {
    return std::unexpected(r.error());
  }
  return stored;
}

pelto::async::Task<NodeResult<std::optional<ProjectBinding>>> load_binding(fs::path dir,
                                                                           ProjectScope scope) {
  auto load = pelto::async::run_blocking([dir = std::move(dir), scope = std::move(scope)] {
    return load_project_binding(dir, scope);
  });
  co_return co_await std::move(load);
}

}  // namespace

pelto::async::Task<NodeResult<ProjectBinding>> project_workspace_save(
    std::shared_ptr<WorkspaceState> state, std::shared_ptr<AppHandle> app, SaveRequest request) {
  NodeResult<ProjectBinding> stored;
  {
    auto guard = co_await state->binding_lock().lock();
    auto save = pelto::async::run_blocking(
        [dir = state->projects_dir(), request = std::move(request)]() mutable {
          return save_binding(dir, std::move(request));
        });
    stored = co_await std::move(save);
  }
  if (!stored) co_return std::unexpected(stored.error());
  if (app) {
    std::vector<std::string> paths;
    for (const auto& r : stored->roots) paths.push_back(r.path);
    if (auto r = grant_workspace_fs_scope(*app, paths); !r) co_return std::unexpected(r.error());
  }
  co_return stored;
}

pelto::async::Task<NodeResult<std::optional<ProjectBinding>>> project_workspace_get(
    std::shared_ptr<WorkspaceState> state, ProjectScope scope) {
  auto guard = co_await state->binding_lock().lock();
  auto load = load_binding(state->projects_dir(), std::move(scope));
  co_return co_await std::move(load);
}

pelto::async::Task<NodeResult<>> project_workspace_remove(
    std::shared_ptr<WorkspaceState> state, ProjectScope scope,
    std::optional<std::uint64_t> expected_revision) {
  auto operation = co_await state->operation_lock().lock();
  auto binding_guard = co_await state->binding_lock().lock();
  auto load = load_binding(state->projects_dir(), scope);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (*loaded) {
    if (!expected_revision || *expected_revision != (*loaded)->revision) {
      co_return std::unexpected(invalid("WORKSPACE_REVISION_CONFLICT"));
    }
    auto removing = pelto::async::run_blocking(
        [dir = state->projects_dir(), scope] { return delete_project_binding(dir, scope); });
    if (auto r = co_await std::move(removing); !r) co_return std::unexpected(r.error());
  }
  std::vector<WorkspaceGrant> ended;
  {
    auto leases = co_await state->leases().lock();
    for (auto it = leases->begin(); it != leases->end();) {
      if (it->second.binding.scope == scope) {
        if (it->second.grant) ended.push_back(*it->second.grant);
        it = leases->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& grant : ended) {
    auto uploads = co_await state->uploads().lock();
    auto discard = discard_workspace_uploads(*uploads, &grant);
    co_await std::move(discard);
  }
  co_return NodeResult<>{};
}

pelto::async::Task<std::expected<nlohmann::json, std::string>> project_workspace_list(
    std::shared_ptr<WorkspaceState> state, ProjectScope scope, std::string root_id,
    std::string relative_path) {
  using Out = std::expected<nlohmann::json, std::string>;
  std::optional<ProjectBinding> binding;
  {
    auto guard = co_await state->binding_lock().lock();
    auto load = load_binding(state->projects_dir(), scope);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(loaded.error().display());
    binding = std::move(*loaded);
  }
  if (!binding) co_return std::unexpected(std::string("WORKSPACE_NOT_BOUND"));
  auto walk = pelto::async::run_blocking(
      [binding = std::move(*binding), root_id, relative_path]() -> NodeResult<nlohmann::json> {
        try {
          auto root = find_workspace_root(binding.roots, root_id);
          if (!root) return std::unexpected(root.error());
          auto dir = check_workspace_path((*root)->path, relative_path);
          if (!dir) return std::unexpected(dir.error());
          std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir->c_str()), ::closedir);
          if (!handle) return std::unexpected(errno_io(errno));
          std::vector<std::pair<std::string, bool>> entries;
          bool truncated = false;
          for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(handle.get());
            if (!entry) {
              if (errno != 0) return std::unexpected(errno_io(errno));
              break;
            }
            const std::string raw = entry->d_name;
            if (raw == "." || raw == "..") continue;
            if (entries.size() >= kMaxListEntries) {
              truncated = true;
              break;
            }
            const std::string name = policy::lossy_utf8(raw);
            const std::string rel = relative_path.empty() ? name : relative_path + "/" + name;
            if (!check_workspace_path((*root)->path, rel)) continue;
            struct stat st{};
            if (::lstat((*dir / raw).c_str(), &st) != 0) return std::unexpected(errno_io(errno));
            entries.emplace_back(name, S_ISDIR(st.st_mode));
          }
          // Names in one folder are unique, so the order of equal keys never matters.
          std::sort(entries.begin(), entries.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
          nlohmann::json list = nlohmann::json::array();
          for (const auto& [name, is_dir] : entries)
            list.push_back({{"isDir", is_dir}, {"name", name}});
          return nlohmann::json{{"entries", std::move(list)}, {"truncated", truncated}};
        } catch (const std::exception& e) {
          return std::unexpected(
              NodeError::internal(std::string("workspace.list task panicked: ") + e.what()));
        }
      });
  auto listed = co_await std::move(walk);
  if (!listed) co_return Out(std::unexpect, listed.error().display());
  co_return std::move(*listed);
}

NodeResult<fs::path> check_editor_path(std::string_view text) {
  const auto not_absolute = [] {
    return std::unexpected(invalid("Editor file path must be absolute"));
  };
  if (text.empty() || !text.starts_with('/') || has_control_character(text)) return not_absolute();
  const fs::path path{std::string(text)};
  for (const auto& part : path) {
    if (part == "..") return not_absolute();
  }
  return resolve_existing_prefix(path, "Editor file path contains a dangling symlink",
                                 "Invalid editor path");
}

pelto::async::Task<NodeResult<>> project_workspace_set_editor_paths(
    std::shared_ptr<WorkspaceState> state, std::string window_label, std::string owner_id,
    std::vector<std::string> paths) {
  if (auto r = check_workspace_identifier(owner_id); !r) co_return r;
  if (paths.size() > kMaxEditorPaths) {
    co_return std::unexpected(invalid("Too many files for one editor session"));
  }
  auto operation = co_await state->operation_lock().lock();
  std::vector<std::string> resolved_paths;
  for (const auto& text : paths) {
    auto resolved = check_editor_path(text);
    if (!resolved) co_return std::unexpected(resolved.error());
    if (directory_at(*resolved))
      co_return std::unexpected(invalid("Editor path must identify a file"));
    resolved_paths.push_back(resolved->string());
    const fs::path submitted(text);
    const fs::path name = submitted.filename();
    const fs::path parent = submitted.parent_path();
    if (name.empty() || parent.empty()) co_return std::unexpected(invalid("Invalid editor path"));
    auto resolved_parent = check_editor_path(policy::path_text(parent));
    if (!resolved_parent) co_return std::unexpected(resolved_parent.error());
    resolved_paths.push_back((*resolved_parent / name).string());
  }
  auto sessions = co_await state->editor_sessions().lock();
  const auto key = std::make_pair(std::move(window_label), std::move(owner_id));
  if (paths.empty()) {
    sessions->erase(key);
    co_return NodeResult<>{};
  }
  if (!sessions->contains(key) && sessions->size() >= kMaxEditorSessions) {
    co_return std::unexpected(invalid("Too many editor sessions"));
  }
  (*sessions)[key] = std::move(resolved_paths);
  co_return NodeResult<>{};
}

pelto::async::Task<void> remove_window_editor_sessions(std::shared_ptr<WorkspaceState> state,
                                                       std::string window_label) {
  auto operation = co_await state->operation_lock().lock();
  auto sessions = co_await state->editor_sessions().lock();
  std::erase_if(*sessions, [&](const auto& entry) { return entry.first.first == window_label; });
}

}  // namespace pelto::node_runtime::workspace
