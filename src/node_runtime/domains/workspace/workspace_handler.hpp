#pragma once
// The gateway's workspace methods: a task binds a lease the pages registered (prepare), gets
// a capability for it, proves it on every later call (validate, execute) and ends it
// (release).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/approval_service.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::workspace {

struct WorkspaceIdentity {
  std::string avatar_id;
  std::string node_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
};

// The string member `key` of params, or ValidationFailed "Missing <key>".
NodeResult<std::string> require_workspace_param(const nlohmann::json& params, std::string_view key);

// The lease of this avatar and node bound to the (contextId, capability) of params.
pelto::async::Task<NodeResult<GrantedWorkspace>> check_workspace_capability(
    std::shared_ptr<WorkspaceState> state, std::string avatar_id, std::string node_id,
    nlohmann::json params);

// One configuration's view of the workspace state: who it connects as, who it asks before a
// task changes files, and the dispatcher that runs a task's file actions.
class Workspace {
 public:
  Workspace(WorkspaceIdentity identity, std::shared_ptr<WorkspaceState> state,
            std::shared_ptr<SensitiveOperationApprover> approver,
            std::weak_ptr<const CommandDispatcher> peers);

  const WorkspaceIdentity& identity() const { return identity_; }
  const std::shared_ptr<WorkspaceState>& state() const { return state_; }
  const std::shared_ptr<SensitiveOperationApprover>& approver() const { return approver_; }
  const std::weak_ptr<const CommandDispatcher>& peers() const { return peers_; }

  pelto::async::Task<CommandResult> prepare(nlohmann::json params);
  pelto::async::Task<CommandResult> validate(nlohmann::json params);
  pelto::async::Task<CommandResult> release(nlohmann::json params);

 private:
  WorkspaceIdentity identity_;
  std::shared_ptr<WorkspaceState> state_;
  std::shared_ptr<SensitiveOperationApprover> approver_;
  std::weak_ptr<const CommandDispatcher> peers_;
};

const CommandTable<Workspace>& workspace_table();

// The table over one configuration's workspace.
class WorkspaceHandler final : public TableHandler<Workspace> {
 public:
  // `peers` is the configuration's dispatcher, which runs a task's file actions.
  WorkspaceHandler(WorkspaceIdentity identity, std::shared_ptr<WorkspaceState> state,
                   std::shared_ptr<SensitiveOperationApprover> approver,
                   std::weak_ptr<const CommandDispatcher> peers = {});
};

// "workspace.execute": one file action of a task inside its bound folders.
pelto::async::Task<CommandResult> workspace_execute(std::shared_ptr<Workspace> workspace,
                                                    nlohmann::json params, Invocation call);

// The chunked upload actions of a task ("targetPrepare", "targetWriteChunk", "targetCommit",
// "targetAbort") into the checked path.
pelto::async::Task<CommandResult> workspace_upload(std::shared_ptr<WorkspaceState> state,
                                                   nlohmann::json params, WorkspaceGrant grant,
                                                   ProjectRoot root, std::string relative,
                                                   std::filesystem::path absolute);

// Rewrites every absolute path of the bound folders in a result into root id and
// root-relative form; a path outside every folder is an error.
NodeResult<> map_workspace_result_paths(nlohmann::json& value,
                                        const std::vector<ProjectRoot>& roots,
                                        const ProjectRoot& root);

// Refuses a path that is, or holds, a file open in a local editor session.
pelto::async::Task<NodeResult<>> check_not_open_in_editor(std::shared_ptr<WorkspaceState> state,
                                                          std::filesystem::path path);

}  // namespace pelto::node_runtime::workspace
