#include "node_runtime/domains/workspace/workspace_handler.hpp"

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/workspace/workspace_paths.hpp"
#include "node_runtime/policy/transfer_source.hpp"

namespace pelto::node_runtime::workspace {

using Json = nlohmann::json;

namespace {

NodeError lease_mismatch() {
  return NodeError::permission_denied("Workspace lease does not match this task");
}

std::optional<std::string> text_member(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string new_capability() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    for (char c : encoding::uuid_v4()) {
      if (c != '-') out += c;
    }
  }
  return out;
}

// A fresh grant for the lease: the rules of its roots and along its output location, a new
// capability and the files loaded before. Blocking.
NodeResult<WorkspaceGrant> build_grant(const std::filesystem::path& projects_dir,
                                       const ProjectBinding& binding, std::string context_id) {
  WorkspaceGrant grant;
  grant.context_id = std::move(context_id);
  auto rules = collect_root_rules(binding.roots);
  if (!rules) return std::unexpected(rules.error());
  grant.instruction_sources = std::move(*rules);
  DeliveredInstructions delivered;
  if (binding.output_location) {
    auto root = find_workspace_root(binding.roots, binding.output_location->root_id);
    if (!root) return std::unexpected(root.error());
    for (const auto& prefix : relative_prefixes(binding.output_location->relative_path)) {
      auto resolved = check_workspace_path((*root)->path, prefix);
      if (!resolved) return std::unexpected(resolved.error());
      std::error_code ec;
      if (!std::filesystem::is_directory(*resolved, ec)) break;
      auto found = load_workspace_rules(**root, prefix);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        grant.instruction_sources.push_back(**found);
        delivered[{(*root)->root_id, prefix}] = std::move(*found);
      }
    }
  }
  if (auto r = check_rules_total(grant.instruction_sources); !r) return std::unexpected(r.error());
  grant.capability = new_capability();
  auto manifest = read_source_manifest(projects_dir, binding.scope);
  if (!manifest) return std::unexpected(manifest.error());
  for (const auto& entry : *manifest) {
    const ProjectRoot* root = nullptr;
    for (const auto& r : binding.roots) {
      if (r.root_id == entry.root_id && r.path == entry.root_path) {
        root = &r;
        break;
      }
    }
    if (!root) continue;
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["rootId"] = entry.root_id;
    file["relativePath"] = entry.relative_path;
    bool hashed = false;
    if (auto path = check_workspace_path(root->path, entry.relative_path)) {
      auto digest = policy::regular_file_sha256(*path, {std::filesystem::path(root->path)});
      if (digest && *digest) {
        file["sha256"] = **digest;
        hashed = true;
      }
    }
    if (!hashed) file["deleted"] = true;
    grant.loaded_files.push_back(std::move(file));
  }
  *grant.delivered_instructions->try_lock().value() = std::move(delivered);
  return grant;
}

Json roots_json(const std::vector<ProjectRoot>& roots) {
  Json out = Json::array();
  for (const auto& r : roots) {
    out.push_back({{"rootId", r.root_id}, {"name", r.name}, {"path", r.path}, {"order", r.order}});
  }
  return out;
}

Json prepare_result(const ProjectBinding& binding, const WorkspaceGrant& grant) {
  Json out = Json::object();
  out["capability"] = grant.capability;
  out["bindingRevision"] = binding.revision;
  out["roots"] = roots_json(binding.roots);
  out["outputLocation"] = Json(output_location_json(binding.output_location));
  out["instructionSources"] = Json(workspace_files_json(grant.instruction_sources));
  Json files = Json::array();
  for (const auto& f : grant.loaded_files) files.push_back(Json(f));
  out["loadedFiles"] = std::move(files);
  return out;
}

bool revision_matches(const Json& params, std::uint64_t revision) {
  if (!params.is_object()) return false;
  auto it = params.find("bindingRevision");
  if (it == params.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == revision;
  if (it->is_number_integer() && !it->is_number_float()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == revision;
  }
  return false;
}

}  // namespace

NodeResult<std::string> require_workspace_param(const Json& params, std::string_view key) {
  if (auto text = text_member(params, key)) return std::move(*text);
  return std::unexpected(NodeError::validation_failed("Missing " + std::string(key)));
}

pelto::async::Task<NodeResult<GrantedWorkspace>> check_workspace_capability(
    std::shared_ptr<WorkspaceState> state, std::string avatar_id, std::string node_id,
    Json params) {
  auto context_id = require_workspace_param(params, "contextId");
  if (!context_id) co_return std::unexpected(context_id.error());
  auto capability = require_workspace_param(params, "capability");
  if (!capability) co_return std::unexpected(capability.error());
  auto leases = co_await state->leases().lock();
  for (const auto& [id, lease] : *leases) {
    if (lease.avatar_id == avatar_id && lease.binding.scope.node_id == node_id && lease.grant &&
        lease.grant->context_id == *context_id && lease.grant->capability == *capability) {
      co_return GrantedWorkspace{lease.binding, *lease.grant};
    }
  }
  co_return std::unexpected(
      NodeError::permission_denied("WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"));
}

namespace {

// A task of the connected account only: the principal named is checked before anything else.
pelto::async::Task<CommandResult> prepare_op(std::shared_ptr<Workspace> workspace, Json params,
                                             Invocation) {
  const auto& identity = workspace->identity();
  if (!params.is_object() || text_member(params, "tenantId") != identity.tenant_id ||
      text_member(params, "userId") != identity.user_id) {
    co_return std::unexpected(
        NodeError::permission_denied("Workspace principal does not match the connected account"));
  }
  auto op = workspace->prepare(std::move(params));
  co_return co_await std::move(op);
}

}  // namespace

const CommandTable<Workspace>& workspace_table() {
  static const CommandTable<Workspace> rows = {
      {"workspace.prepare", whole_params, prepare_op},
      {"workspace.execute", whole_params, workspace_execute},
      {"workspace.release", whole_params, whole_member<&Workspace::release>},
      {"workspace.validate", whole_params, whole_member<&Workspace::validate>},
  };
  return rows;
}

Workspace::Workspace(WorkspaceIdentity identity, std::shared_ptr<WorkspaceState> state,
                     std::shared_ptr<SensitiveOperationApprover> approver,
                     std::weak_ptr<const CommandDispatcher> peers)
    : identity_(std::move(identity)),
      state_(std::move(state)),
      approver_(std::move(approver)),
      peers_(std::move(peers)) {}

WorkspaceHandler::WorkspaceHandler(WorkspaceIdentity identity,
                                   std::shared_ptr<WorkspaceState> state,
                                   std::shared_ptr<SensitiveOperationApprover> approver,
                                   std::weak_ptr<const CommandDispatcher> peers)
    : TableHandler(std::make_shared<Workspace>(std::move(identity), std::move(state),
                                               std::move(approver), std::move(peers)),
                   workspace_table()) {}

pelto::async::Task<CommandResult> Workspace::prepare(Json params) {
  auto operation = co_await state_->operation_lock().lock();
  std::vector<WorkspaceGrant> ended;
  Json result;
  {
    auto leases = co_await state_->leases().lock();
    auto lease_id = require_workspace_param(params, "leaseId");
    if (!lease_id) co_return std::unexpected(lease_id.error());
    auto context_id = require_workspace_param(params, "contextId");
    if (!context_id) co_return std::unexpected(context_id.error());
    auto it = leases->find(*lease_id);
    if (it == leases->end()) {
      co_return std::unexpected(NodeError::permission_denied("WORKSPACE_LEASE_REQUIRED"));
    }
    WorkspaceLease& lease = it->second;
    std::vector<std::string> replaced;
    for (const auto& [other_id, other] : *leases) {
      if (other_id == *lease_id || !other.grant || other.grant->context_id != *context_id) continue;
      if (other.avatar_id == lease.avatar_id && other.session_key == lease.session_key &&
          project_binding_eq(other.binding, lease.binding)) {
        replaced.push_back(other_id);
      } else {
        co_return std::unexpected(
            NodeError::permission_denied("Workspace contextId belongs to another task"));
      }
    }
    std::optional<WorkspaceGrant> inherited;
    if (!replaced.empty()) inherited = *leases->at(replaced.front()).grant;

    const auto& scope = lease.binding.scope;
    if (lease.avatar_id != identity_.avatar_id || scope.node_id != identity_.node_id) {
      co_return std::unexpected(lease_mismatch());
    }
    for (const auto& [key, expected] :
         std::initializer_list<std::pair<std::string_view, const std::string*>>{
             {"sessionKey", &lease.session_key},
             {"tenantId", &scope.tenant_id},
             {"userId", &scope.user_id},
             {"projectId", &scope.project_id}}) {
      auto value = require_workspace_param(params, key);
      if (!value) co_return std::unexpected(value.error());
      if (*value != *expected) co_return std::unexpected(lease_mismatch());
    }
    if (!revision_matches(params, lease.binding.revision))
      co_return std::unexpected(lease_mismatch());
    if (auto r = check_workspace_identifier(*context_id); !r) co_return std::unexpected(r.error());

    if (lease.grant) {
      if (lease.grant->context_id != *context_id) {
        co_return std::unexpected(
            NodeError::validation_failed("Workspace lease already belongs to another context"));
      }
    } else if (inherited) {
      lease.grant = *inherited;
    } else {
      auto build = pelto::async::run_blocking(
          [dir = state_->projects_dir(), binding = lease.binding, context = *context_id] {
            return build_grant(dir, binding, context);
          });
      auto grant = co_await std::move(build);
      if (!grant) co_return std::unexpected(grant.error());
      lease.grant = std::move(*grant);
    }
    result = prepare_result(lease.binding, *lease.grant);
    for (const auto& id : replaced) {
      auto gone = leases->find(id);
      ended.push_back(*gone->second.grant);
      leases->erase(gone);
    }
  }
  for (const auto& grant : ended) {
    auto uploads = co_await state_->uploads().lock();
    auto discard = discard_workspace_uploads(*uploads, &grant);
    co_await std::move(discard);
  }
  co_return result;
}

pelto::async::Task<CommandResult> Workspace::validate(Json params) {
  auto check =
      check_workspace_capability(state_, identity_.avatar_id, identity_.node_id, std::move(params));
  auto granted = co_await std::move(check);
  if (!granted) co_return std::unexpected(granted.error());
  co_return Json{{"valid", true}};
}

pelto::async::Task<CommandResult> Workspace::release(Json params) {
  auto operation = co_await state_->operation_lock().lock();
  auto check = check_workspace_capability(state_, identity_.avatar_id, identity_.node_id, params);
  auto granted = co_await std::move(check);
  if (!granted) co_return std::unexpected(granted.error());
  {
    auto leases = co_await state_->leases().lock();
    std::erase_if(*leases, [&](const auto& entry) {
      return entry.second.grant && entry.second.grant->same_task(granted->grant);
    });
  }
  auto uploads = co_await state_->uploads().lock();
  auto discard = discard_workspace_uploads(*uploads, &granted->grant);
  co_await std::move(discard);
  co_return Json{{"released", true}};
}

}  // namespace pelto::node_runtime::workspace
