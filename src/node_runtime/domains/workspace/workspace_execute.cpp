#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/async/blocking.hpp"
#include "node_runtime/domains/workspace/workspace_handler.hpp"
#include "node_runtime/domains/workspace/workspace_paths.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/policy/file_work.hpp"
#include "node_runtime/policy/transfer_source.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::set<std::string, std::less<>> kWritingActions = {"write", "mkdir", "delete",
                                                            "move",  "copy",  "targetCommit"};
const std::set<std::string, std::less<>> kRootActions = {"list", "tree", "stat", "search", "rules"};
const std::set<std::string, std::less<>> kMethodActions = {
    "read", "list", "stat", "tree", "move", "copy", "write", "mkdir", "search", "delete"};

NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }

std::string text_or_empty(const Json& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A non-negative JSON integer.
std::optional<std::uint64_t> count_member(const Json& params, std::string_view key) {
  return MethodParams(params).count(key);
}

bool regular_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The version of a regular file, read beneath its root, or nothing for anything else; on the
// blocking pool.
pelto::async::Task<NodeResult<std::optional<std::string>>> version_of(fs::path path,
                                                                      policy::PathList roots) {
  auto task = pelto::async::run_blocking(
      [path, roots]() { return policy::regular_file_sha256(path, roots); });
  co_return co_await std::move(task);
}

policy::PathList root_path_list(const std::vector<ProjectRoot>& roots) {
  policy::PathList out;
  for (const auto& r : roots) out.emplace_back(r.path);
  return out;
}

std::string relative_text(const fs::path& path, const fs::path& root) {
  std::string rel = path.lexically_relative(root).generic_string();
  if (rel == ".") rel.clear();
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// check_workspace_path on the blocking pool, as it resolves the path on disk.
pelto::async::Task<NodeResult<fs::path>> checked_path(std::string root, std::string relative) {
  auto check =
      policy::run_blocking_or_busy([root = std::move(root), relative = std::move(relative)] {
        return check_workspace_path(root, relative);
      });
  co_return co_await std::move(check);
}

// Whether the path exists, on the blocking pool.
pelto::async::Task<NodeResult<bool>> path_there(fs::path path) {
  auto look = policy::run_blocking_or_busy(
      [path = std::move(path)] { return NodeResult<bool>(policy::path_exists(path)); });
  co_return co_await std::move(look);
}

// The rules of `directory` and every folder above it inside the root, loading those not yet
// delivered to the task.
pelto::async::Task<CommandResult> rules_action(GrantedWorkspace granted, ProjectRoot root,
                                               std::string relative, fs::path absolute) {
  auto look = pelto::async::run_blocking([absolute] {
    std::error_code ec;
    return fs::is_directory(absolute, ec);
  });
  std::string directory = relative;
  if (!co_await std::move(look)) directory = fs::path(relative).parent_path().generic_string();
  auto delivered = co_await granted.grant.delivered_instructions->lock();
  std::vector<InstructionSource> output;
  for (const auto& s : granted.grant.instruction_sources) {
    if (s.root_id == root.root_id && s.scope_path.empty()) output.push_back(s);
  }
  for (const auto& prefix : relative_prefixes(directory)) {
    const auto key = std::make_pair(root.root_id, prefix);
    auto it = delivered->find(key);
    if (it == delivered->end()) {
      auto load =
          pelto::async::run_blocking([root, prefix] { return load_workspace_rules(root, prefix); });
      auto found = co_await std::move(load);
      if (!found) co_return std::unexpected(found.error());
      std::vector<InstructionSource> all;
      for (const auto& s : granted.grant.instruction_sources) {
        if (s.scope_path.empty()) all.push_back(s);
      }
      for (const auto& [k, v] : *delivered) {
        if (v) all.push_back(*v);
      }
      if (*found) all.push_back(**found);
      if (auto r = check_rules_total(all); !r) co_return std::unexpected(r.error());
      it = delivered->emplace(key, std::move(*found)).first;
    }
    if (it->second) output.push_back(*it->second);
  }
  co_return Json{{"instructionSources", Json(workspace_files_json(output))}};
}

// Everything from the capability check on, under the operation lock.
pelto::async::Task<CommandResult> execute_locked(const Workspace& handler, Json params,
                                                 Invocation call, std::string action) {
  const auto& state = handler.state();
  auto check = check_workspace_capability(state, handler.identity().avatar_id,
                                          handler.identity().node_id, params);
  auto granted = co_await std::move(check);
  if (!granted) co_return std::unexpected(granted.error());
  if (auto a = require_workspace_param(params, "action"); !a) co_return std::unexpected(a.error());
  auto root_id = require_workspace_param(params, "rootId");
  if (!root_id) co_return std::unexpected(root_id.error());
  const auto& roots = granted->binding.roots;
  auto found_root = find_workspace_root(roots, *root_id);
  if (!found_root) co_return std::unexpected(found_root.error());
  const ProjectRoot root = **found_root;
  const bool two_paths = action == "move" || action == "copy";
  std::string relative = text_or_empty(params, two_paths ? "fromPath" : "path");
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const bool root_allowed = kRootActions.contains(action);
  if (relative.empty() && !root_allowed) {
    co_return std::unexpected(invalid("Action requires a file path inside the root"));
  }
  auto path_check = checked_path(root.path, relative);
  auto absolute = co_await std::move(path_check);
  if (!absolute) co_return std::unexpected(absolute.error());
  if (policy::path_equals(*absolute, root.path) && !root_allowed) {
    co_return std::unexpected(invalid("Action cannot modify a workspace root itself"));
  }
  if (action.starts_with("target")) {
    auto op = workspace_upload(state, params, granted->grant, root, relative, *absolute);
    co_return co_await std::move(op);
  }
  if (action == "write" || action == "move" || action == "delete") {
    auto editor = check_not_open_in_editor(state, *absolute);
    if (auto r = co_await std::move(editor); !r) co_return std::unexpected(r.error());
  }
  if (action == "rules") {
    auto op = rules_action(*granted, root, relative, *absolute);
    co_return co_await std::move(op);
  }
  if (action == "sourceStat" || action == "sourceReadChunk") {
    std::optional<std::uint32_t> chunk_size;
    if (auto c = count_member(params, "chunkSize")) chunk_size = static_cast<std::uint32_t>(*c);
    CommandResult result;
    if (action == "sourceStat") {
      bool compute = false;
      if (auto it = params.find("computeHash"); it != params.end() && it->is_boolean()) {
        compute = it->get<bool>();
      }
      auto op = policy::transfer_source_stat(
          {chunk_size, absolute->string(), root_path_list(roots), compute, true});
      result = co_await std::move(op);
    } else {
      auto index = count_member(params, "chunkIndex");
      if (!index || *index > 4294967295ull)
        co_return std::unexpected(invalid("Invalid chunkIndex"));
      auto op = policy::transfer_source_read({chunk_size, absolute->string(), root_path_list(roots),
                                              static_cast<std::uint32_t>(*index)});
      result = co_await std::move(op);
    }
    if (!result) co_return result;
    auto record = pelto::async::run_blocking(
        [dir = state->projects_dir(), scope = granted->binding.scope, root, relative] {
          return record_loaded_source(dir, scope, root, relative);
        });
    if (auto r = co_await std::move(record); !r) co_return std::unexpected(r.error());
    co_return result;
  }
  if (!kMethodActions.contains(action))
    co_return std::unexpected(invalid("Unsupported workspace action"));

  Json method_params = params.is_object() ? params : Json::object();
  for (const char* key :
       {"contextId", "capability", "action", "rootId", "toRootId", "fromPath", "toPath"}) {
    method_params.erase(key);
  }
  if (two_paths) {
    std::string to_root_id = text_or_empty(params, "toRootId");
    if (!params.contains("toRootId") || !params["toRootId"].is_string()) to_root_id = root.root_id;
    auto to_root = find_workspace_root(roots, to_root_id);
    if (!to_root) co_return std::unexpected(to_root.error());
    auto to_path = require_workspace_param(params, "toPath");
    if (!to_path) co_return std::unexpected(to_path.error());
    if (to_path->empty()) co_return std::unexpected(invalid("Destination must be inside a root"));
    auto check_to = checked_path((*to_root)->path, *to_path);
    auto destination = co_await std::move(check_to);
    if (!destination) co_return std::unexpected(destination.error());
    auto editor = check_not_open_in_editor(state, *destination);
    if (auto r = co_await std::move(editor); !r) co_return std::unexpected(r.error());
    if (policy::path_equals(*destination, (*to_root)->path)) {
      co_return std::unexpected(invalid("Destination must be inside a root"));
    }
    auto look = path_there(*destination);
    auto there = co_await std::move(look);
    if (!there) co_return std::unexpected(there.error());
    if (*there) {
      co_return std::unexpected(invalid("WORKSPACE_FILE_EXISTS: choose another destination"));
    }
    method_params["from"] = absolute->string();
    method_params["to"] = destination->string();
  } else {
    method_params["path"] = absolute->string();
  }
  if (action == "write") {
    if (auto it = params.find("append");
        it != params.end() && it->is_boolean() && it->get<bool>()) {
      co_return std::unexpected(invalid(
          "Workspace writes replace content with an expectedVersion; append is not supported"));
    }
    const auto expected = params.find("expectedVersion");
    const bool has_expected = expected != params.end() && expected->is_string();
    auto look = path_there(*absolute);
    auto there = co_await std::move(look);
    if (!there) co_return std::unexpected(there.error());
    if (*there) {
      if (!has_expected) {
        co_return std::unexpected(
            invalid("WORKSPACE_VERSION_REQUIRED: read the file before replacing it"));
      }
      auto current = version_of(*absolute, root_path_list(roots));
      auto version = co_await std::move(current);
      if (!version) co_return std::unexpected(version.error());
      if (!*version || **version != expected->get<std::string>()) {
        co_return std::unexpected(
            invalid("WORKSPACE_VERSION_CONFLICT: file changed since it was read"));
      }
      method_params["overwrite"] = true;
    } else if (has_expected) {
      co_return std::unexpected(invalid("WORKSPACE_VERSION_CONFLICT: file was removed"));
    } else {
      method_params["overwrite"] = false;
    }
  }

  std::optional<std::string> before;
  if (action == "read" || action == "stat") {
    auto v = version_of(*absolute, root_path_list(roots));
    auto version = co_await std::move(v);
    if (!version) co_return std::unexpected(version.error());
    before = *version;
  }
  // The file action itself is the fs command of the same name, run through the dispatcher
  // and confined to the bound folders; the question was asked above.
  auto peers = handler.peers().lock();
  if (!peers)
    co_return std::unexpected(NodeError::execution_failed("the configuration has stopped"));
  const std::string command = "fs." + action;
  auto fs_handler = peers->lookup(command);
  if (!fs_handler) co_return std::unexpected(fs_handler.error());
  InvokeRequest file_action;
  file_action.command = command;
  file_action.params = std::move(method_params);
  file_action.timeout_ms = call.timeout_ms;
  file_action.peer = std::make_shared<const PeerCall>(
      PeerCall{root_path_list(roots), kWritingActions.contains(action)});
  auto op = (*fs_handler)->handle(std::move(file_action), std::move(call.token));
  auto result = co_await std::move(op);
  if (!result) co_return result;
  if (action == "read" || action == "stat" || action == "write") {
    auto v = version_of(*absolute, root_path_list(roots));
    auto after = co_await std::move(v);
    if (!after) co_return std::unexpected(after.error());
    if (*after) {
      if (before && *before != **after) {
        co_return std::unexpected(
            invalid("WORKSPACE_VERSION_CONFLICT: file changed while reading"));
      }
      if (result->is_object()) (*result)["version"] = **after;
    }
  }
  if (auto r = map_workspace_result_paths(*result, roots, root); !r)
    co_return std::unexpected(r.error());
  if (action == "read") {
    // Only a regular file read counts as a loaded source.
    auto record =
        pelto::async::run_blocking([dir = state->projects_dir(), scope = granted->binding.scope,
                                    root, relative, path = *absolute]() -> NodeResult<> {
          if (!regular_file(path)) return {};
          return record_loaded_source(dir, scope, root, relative);
        });
    if (auto r = co_await std::move(record); !r) co_return std::unexpected(r.error());
  }
  co_return result;
}

}  // namespace

NodeResult<> map_workspace_result_paths(Json& value, const std::vector<ProjectRoot>& roots,
                                        const ProjectRoot& root) {
  if (value.is_array()) {
    for (auto& item : value) {
      if (auto r = map_workspace_result_paths(item, roots, root); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return {};
  value.erase("resolvedPathNote");
  value.erase("resolvedFromNote");
  for (auto& [key, member] : value.items()) {
    if (auto r = map_workspace_result_paths(member, roots, root); !r) return r;
  }
  for (const char* name : {"path", "canonicalPath", "from", "to"}) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) continue;
    const fs::path p(it->get<std::string>());
    const ProjectRoot* owner = nullptr;
    if (policy::path_starts_with(p, root.path)) {
      owner = &root;
    } else {
      for (const auto& r : roots) {
        if (policy::path_starts_with(p, r.path)) {
          owner = &r;
          break;
        }
      }
    }
    if (!owner)
      return std::unexpected(invalid("Workspace result contains a path outside its binding"));
    const std::string rel = relative_text(p, owner->path);
    if (rel.starts_with("..")) return std::unexpected(invalid("Invalid workspace result path"));
    *it = rel;
    const std::string_view n(name);
    if (n == "to") {
      value["toRootId"] = owner->root_id;
    } else if (n == "from") {
      value["fromRootId"] = owner->root_id;
    } else {
      value["rootId"] = owner->root_id;
      value["relativePath"] = rel;
    }
  }
  return {};
}

pelto::async::Task<NodeResult<>> check_not_open_in_editor(std::shared_ptr<WorkspaceState> state,
                                                          fs::path path) {
  auto sessions = co_await state->editor_sessions().lock();
  for (const auto& [key, paths] : *sessions) {
    for (const auto& open : paths) {
      if (policy::path_starts_with(fs::path(open), path)) {
        co_return std::unexpected(invalid(
            "WORKSPACE_FILE_OPEN_IN_EDITOR: save to a different file or close the local original "
            "first"));
      }
    }
  }
  co_return NodeResult<>{};
}

pelto::async::Task<CommandResult> workspace_execute(std::shared_ptr<Workspace> workspace,
                                                    Json params, Invocation call) {
  auto action = require_workspace_param(params, "action");
  if (!action) co_return std::unexpected(action.error());
  if (kWritingActions.contains(*action)) {
    auto check = check_workspace_capability(workspace->state(), workspace->identity().avatar_id,
                                            workspace->identity().node_id, params);
    auto granted = co_await std::move(check);
    if (!granted) co_return std::unexpected(granted.error());
    auto path = params.find("path");
    const std::string shown = path != params.end() && path->is_string()
                                  ? path->get<std::string>()
                                  : std::string("selected files");
    const std::string command = *action == "targetCommit" ? "fs.write" : "fs." + *action;
    auto approval =
        detail::ask_first(workspace->approver(), command, "Workspace " + *action + ": " + shown);
    if (auto approved = co_await std::move(approval); !approved) {
      co_return std::unexpected(approved.error());
    }
  }
  auto operation = co_await workspace->state()->operation_lock().lock();
  auto op = execute_locked(*workspace, std::move(params), std::move(call), std::move(*action));
  co_return co_await std::move(op);
}

}  // namespace pelto::node_runtime::workspace
