#pragma once
// The workspace records every workspace operation shares: registered leases and the grants
// that bind them to tasks, the pending uploads of those tasks and the files open in local
// editors. Each table has its own asynchronous lock; they are taken in the order
// operation_lock, binding_lock, leases, uploads, and operation_lock before editor_sessions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/async/cell.hpp"
#include "common/async/mutex.hpp"
#include "node_runtime/domains/workspace/project_binding.hpp"
#include "node_runtime/domains/workspace/workspace_rules.hpp"
#include "node_runtime/node_runtime.hpp"
#include "node_runtime/policy/chunk_store.hpp"

namespace pelto::node_runtime::workspace {

// (rootId, directory relative to the root) → the rules file delivered for it, or nothing for a
// folder that was looked at and has none.
using DeliveredInstructions =
    std::map<std::pair<std::string, std::string>, std::optional<InstructionSource>>;

// One lease bound to one task. Copies share the delivered-rules table, which only grows.
struct WorkspaceGrant {
  std::string context_id;
  std::string capability;
  std::vector<InstructionSource> instruction_sources;
  std::vector<nlohmann::ordered_json> loaded_files;
  std::shared_ptr<pelto::async::AsyncCell<DeliveredInstructions>> delivered_instructions =
      std::make_shared<pelto::async::AsyncCell<DeliveredInstructions>>();

  bool same_task(const WorkspaceGrant& other) const {
    return context_id == other.context_id && capability == other.capability;
  }
};

struct WorkspaceLease {
  ProjectBinding binding;  // the binding as it stood when the lease was acquired
  std::string avatar_id;
  std::string session_key;
  std::optional<WorkspaceGrant> grant;  // set once a task has bound the lease
};

// What a capability check hands back: the lease's binding and grant.
struct GrantedWorkspace {
  ProjectBinding binding;
  WorkspaceGrant grant;
};

// A task's upload: its bytes are staged in the workspace's chunk store until it is committed;
// then only its result is kept, so that the same commit asked again answers the same.
struct WorkspaceUpload {
  std::string context_id;
  std::string capability;
  std::string root_id;
  std::string relative_path;
  std::string sha256;
  std::optional<nlohmann::ordered_json> committed;
  std::uint64_t committed_order = 0;           // among the committed ones, from 1
  std::shared_ptr<policy::StagedFile> staged;  // none once committed
};

using LeaseTable = std::map<std::string, WorkspaceLease>;    // lease id → lease
using UploadTable = std::map<std::string, WorkspaceUpload>;  // transfer id → upload
// (window label, owner id) → the files that editor has open.
using EditorSessions = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

inline constexpr std::size_t kMaxLeases = 256;
// Committed uploads whose results are kept; past it the oldest is forgotten, and asking for its
// commit again finds no upload.
inline constexpr std::size_t kMaxCommittedUploads = 256;

class WorkspaceState {
 public:
  // `projects_dir` holds the binding files, the loaded-source manifests and the uploads.
  explicit WorkspaceState(std::filesystem::path projects_dir = {},
                          files::Env* env = &files::Env::real())
      : projects_dir_(std::move(projects_dir)),
        chunks_(std::make_shared<policy::ChunkStore>(env)) {}

  const std::filesystem::path& projects_dir() const { return projects_dir_; }
  pelto::async::AsyncMutex& binding_lock() { return binding_lock_; }
  pelto::async::AsyncCell<LeaseTable>& leases() { return leases_; }
  pelto::async::AsyncMutex& operation_lock() { return operation_lock_; }
  pelto::async::AsyncCell<UploadTable>& uploads() { return uploads_; }
  pelto::async::AsyncCell<EditorSessions>& editor_sessions() { return editor_sessions_; }
  // Where the uploads' bytes are staged, with the bounds every staged file has.
  policy::ChunkStore& chunks() const { return *chunks_; }

 private:
  std::filesystem::path projects_dir_;
  pelto::async::AsyncMutex binding_lock_;
  pelto::async::AsyncCell<LeaseTable> leases_;
  pelto::async::AsyncMutex operation_lock_;
  pelto::async::AsyncCell<UploadTable> uploads_;
  pelto::async::AsyncCell<EditorSessions> editor_sessions_;
  std::shared_ptr<policy::ChunkStore> chunks_;
};

// The staging directory of workspace uploads inside `projects_dir`.
std::filesystem::path upload_staging_dir(const std::filesystem::path& projects_dir);

// Keeps `result` as the commit of upload `id`, lets its staged file go, and forgets the oldest
// committed uploads past kMaxCommittedUploads.
void record_committed_upload(UploadTable& uploads, const std::string& id,
                             nlohmann::ordered_json result);

// Removes the uploads of this grant's task (every upload without one) and aborts each one's
// staged file, deleting it on the blocking pool. The caller holds the table's lock.
pelto::async::Task<void> discard_workspace_uploads(UploadTable& uploads,
                                                   const WorkspaceGrant* grant);

// Every lease removed, every pending upload discarded with its staging file.
pelto::async::Task<void> release_workspace_state(std::shared_ptr<WorkspaceState> workspace);

// Removes every lease whose project scope is not exactly this tenant and user (all of them
// when either is absent), then the pending uploads of the removed leases' grants.
pelto::async::Task<void> partial_release_workspace(std::shared_ptr<WorkspaceState> workspace,
                                                   std::optional<std::string> tenant_id,
                                                   std::optional<std::string> user_id);

}  // namespace pelto::node_runtime::workspace
