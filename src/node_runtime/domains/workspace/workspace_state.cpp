#include "node_runtime/domains/workspace/workspace_state.hpp"

#include <algorithm>

#include "common/async/blocking.hpp"
#include "common/log/log.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;

fs::path upload_staging_dir(const fs::path& projects_dir) { return projects_dir / "uploads"; }

void record_committed_upload(UploadTable& uploads, const std::string& id,
                             nlohmann::ordered_json result) {
  auto it = uploads.find(id);
  if (it == uploads.end()) return;
  std::uint64_t last = 0;
  std::size_t committed = 0;
  auto oldest = uploads.end();
  for (auto at = uploads.begin(); at != uploads.end(); ++at) {
    if (!at->second.committed) continue;
    ++committed;
    last = std::max(last, at->second.committed_order);
    if (oldest == uploads.end() || at->second.committed_order < oldest->second.committed_order) {
      oldest = at;
    }
  }
  it->second.committed = std::move(result);
  it->second.committed_order = last + 1;
  // Its file is placed; the staged file's descriptors close with it.
  it->second.staged.reset();
  if (committed + 1 > kMaxCommittedUploads && oldest != uploads.end()) uploads.erase(oldest);
}

pelto::async::Task<void> discard_workspace_uploads(UploadTable& uploads,
                                                   const WorkspaceGrant* grant) {
  std::vector<std::shared_ptr<policy::StagedFile>> discarded;
  for (auto it = uploads.begin(); it != uploads.end();) {
    const auto& up = it->second;
    if (grant && (up.context_id != grant->context_id || up.capability != grant->capability)) {
      ++it;
      continue;
    }
    if (up.staged && up.staged->abort()) discarded.push_back(up.staged);
    it = uploads.erase(it);
  }
  if (discarded.empty()) co_return;
  // Their staging files go in one call on the pool; failures to delete are ignored.
  auto remove = pelto::async::run_blocking([discarded] {
    for (const auto& staged : discarded) (void)staged->unlink_partial();
  });
  try {
    co_await std::move(remove);
  } catch (const pelto::async::BlockingQueueFull& e) {
    // The staging folder is emptied at the next start.
    pelto::log::get("workspace")
        ->warn("{} discarded upload files left for the next start: {}", discarded.size(), e.what());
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
