#include "node_runtime/domains/workspace/project_leases.hpp"

#include "node_runtime/domains/workspace/workspace_paths.hpp"
#include "node_runtime/policy/file_work.hpp"

namespace pelto::node_runtime::workspace {

pelto::async::Task<NodeResult<>> project_workspace_acquire(std::shared_ptr<WorkspaceState> state,
                                                           AcquireRequest request) {
  for (const auto* id : {&request.avatar_id, &request.session_key, &request.lease_id}) {
    if (auto r = check_workspace_identifier(*id); !r) co_return r;
  }
  auto binding_guard = co_await state->binding_lock().lock();
  // The binding file is read and its folders resolved on disk, on the blocking pool.
  auto load = policy::run_blocking_or_busy(
      [dir = state->projects_dir(), scope = request.scope,
       revision = request.binding_revision]() -> NodeResult<ProjectBinding> {
        auto loaded = load_project_binding(dir, scope);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded) return std::unexpected(NodeError::validation_failed("WORKSPACE_NOT_BOUND"));
        if ((*loaded)->revision != revision) {
          return std::unexpected(NodeError::validation_failed("WORKSPACE_REVISION_CONFLICT"));
        }
        for (const auto& root : (*loaded)->roots) {
          if (auto r = check_workspace_path(root.path, ""); !r) return std::unexpected(r.error());
        }
        return std::move(**loaded);
      });
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(loaded.error());
  auto& binding = *loaded;
  auto leases = co_await state->leases().lock();
  if (auto it = leases->find(request.lease_id); it != leases->end()) {
    const auto& lease = it->second;
    if (project_binding_eq(lease.binding, binding) && lease.avatar_id == request.avatar_id &&
        lease.session_key == request.session_key) {
      co_return NodeResult<>{};
    }
    co_return std::unexpected(NodeError::validation_failed("Workspace lease cannot be rebound"));
  }
  if (leases->size() >= kMaxLeases) {
    co_return std::unexpected(NodeError::validation_failed("Too many active workspace tasks"));
  }
  leases->emplace(request.lease_id, WorkspaceLease{std::move(binding), std::move(request.avatar_id),
                                                   std::move(request.session_key), std::nullopt});
  co_return NodeResult<>{};
}

pelto::async::Task<void> project_workspace_release(std::shared_ptr<WorkspaceState> state,
                                                   std::string lease_id) {
  auto operation = co_await state->operation_lock().lock();
  std::optional<WorkspaceLease> removed;
  {
    auto leases = co_await state->leases().lock();
    if (auto it = leases->find(lease_id); it != leases->end()) {
      removed = std::move(it->second);
      leases->erase(it);
    }
  }
  if (removed && removed->grant) {
    auto uploads = co_await state->uploads().lock();
    auto discard = discard_workspace_uploads(*uploads, &*removed->grant);
    co_await std::move(discard);
  }
}

}  // namespace pelto::node_runtime::workspace
