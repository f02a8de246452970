#include "node_runtime/domains/workspace/workspace_state.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;

fs::path upload_staging_dir(const fs::path& projects_dir) { return projects_dir / "uploads"; }

pelto::async::Task<void> discard_workspace_uploads(UploadTable& uploads,
                                                   const WorkspaceGrant* grant) {
  std::vector<std::shared_ptr<transfer::StagedFile>> discarded;
  for (auto it = uploads.begin(); it != uploads.end();) {
    const auto& up = it->second;
    if (grant && (up.context_id != grant->context_id || up.capability != grant->capability)) {
      ++it;
      continue;
    }
    if (up.staged && up.staged->abort()) discarded.push_back(up.staged);
    it = uploads.erase(it);
  }
  for (const auto& staged : discarded) {
    auto removed = staged->remove_partial();
    (void)co_await std::move(removed);
  }
}

pelto::async::Task<void> release_workspace_state(std::shared_ptr<WorkspaceState> workspace) {
  auto operation = co_await workspace->operation_lock().lock();
  {
    auto leases = co_await workspace->leases().lock();
    leases->clear();
  }
  auto uploads = co_await workspace->uploads().lock();
  auto discard = discard_workspace_uploads(*uploads, nullptr);
  co_await std::move(discard);
}

pelto::async::Task<void> partial_release_workspace(std::shared_ptr<WorkspaceState> workspace,
                                                   std::optional<std::string> tenant_id,
                                                   std::optional<std::string> user_id) {
  auto operation = co_await workspace->operation_lock().lock();
  std::vector<WorkspaceGrant> grants;
  {
    auto leases = co_await workspace->leases().lock();
    for (auto it = leases->begin(); it != leases->end();) {
      const auto& scope = it->second.binding.scope;
      const bool keep =
          tenant_id && user_id && scope.tenant_id == *tenant_id && scope.user_id == *user_id;
      if (keep) {
        ++it;
        continue;
      }
      if (it->second.grant) grants.push_back(*it->second.grant);
      it = leases->erase(it);
    }
  }
  for (const auto& grant : grants) {
    auto uploads = co_await workspace->uploads().lock();
    auto discard = discard_workspace_uploads(*uploads, &grant);
    co_await std::move(discard);
  }
}

}  // namespace pelto::node_runtime::workspace
