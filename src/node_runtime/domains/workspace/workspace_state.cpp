#include "node_runtime/domains/workspace/workspace_state.hpp"

#include <system_error>

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;

fs::path upload_staging_dir(const fs::path& projects_dir) { return projects_dir / "uploads"; }

void discard_workspace_uploads(UploadTable& uploads, const WorkspaceGrant* grant) {
  for (auto it = uploads.begin(); it != uploads.end();) {
    const auto& up = it->second;
    if (grant && (up.context_id != grant->context_id || up.capability != grant->capability)) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(up.staging_path, ec);
    it = uploads.erase(it);
  }
}

pelto::async::Task<void> release_workspace_state(std::shared_ptr<WorkspaceState> workspace) {
  auto operation = co_await workspace->operation_lock().lock();
  {
    auto leases = co_await workspace->leases().lock();
    leases->clear();
  }
  auto uploads = co_await workspace->uploads().lock();
  discard_workspace_uploads(*uploads, nullptr);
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
    discard_workspace_uploads(*uploads, &grant);
  }
}

}  // namespace pelto::node_runtime::workspace
