#pragma once
// The workspace domain's records: leases and the pending uploads of the tasks bound to
// them, each table behind its own lock. They live as long as the process.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/cell.hpp"
#include "common/async/mutex.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime::workspace {

// Whom a workspace lease was granted for.
struct LeaseScope {
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  bool operator==(const LeaseScope&) const = default;
};

// The (contextId, capability) pair a task's uploads are filed under.
struct UploadGrant {
  std::string context_id;
  std::string capability;
  bool operator==(const UploadGrant&) const = default;
};

struct WorkspaceLease {
  LeaseScope scope;
  std::string avatar_id;             // the avatar that registered the lease
  std::optional<UploadGrant> grant;  // set once a task has bound the lease
};

struct WorkspaceUpload {
  UploadGrant grant;
  std::filesystem::path staging_file;
};

using LeaseTable = std::map<std::string, WorkspaceLease>;    // lease id → lease
using UploadTable = std::map<std::string, WorkspaceUpload>;  // upload id → upload

class WorkspaceState {
 public:
  // Serialises whole workspace operations; held around the table locks, never inside them.
  pelto::async::AsyncMutex& operation_lock() { return operation_lock_; }
  pelto::async::AsyncCell<LeaseTable>& leases() { return leases_; }
  pelto::async::AsyncCell<UploadTable>& uploads() { return uploads_; }

 private:
  pelto::async::AsyncMutex operation_lock_;
  pelto::async::AsyncCell<LeaseTable> leases_;
  pelto::async::AsyncCell<UploadTable> uploads_;
};

// Removes the uploads filed under `grant` (every upload without one), deleting each
// staging file first; a file that cannot be deleted is skipped. The caller holds the
// table's lock.
void discard_workspace_uploads(UploadTable& uploads, const std::optional<UploadGrant>& grant);

// Every lease removed, every pending upload discarded with its staging file.
pelto::async::Task<void> release_workspace_state(std::shared_ptr<WorkspaceState> workspace);

// Removes every lease whose scope is not exactly this tenant and user (all of them when
// either is absent), then the pending uploads of the removed leases' grants.
pelto::async::Task<void> partial_release_workspace(std::shared_ptr<WorkspaceState> workspace,
                                                   std::optional<std::string> tenant_id,
                                                   std::optional<std::string> user_id);

}  // namespace pelto::node_runtime::workspace
