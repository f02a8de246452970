#pragma once
// The pages' lease commands: registering a lease on a project's binding for one avatar and
// session, and ending it.

#include <cstdint>
#include <memory>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::workspace {

struct AcquireRequest {
  ProjectScope scope;
  std::string avatar_id;
  std::string session_key;
  std::string lease_id;
  std::uint64_t binding_revision = 0;
};

pelto::async::Task<NodeResult<>> project_workspace_acquire(std::shared_ptr<WorkspaceState> state,
                                                           AcquireRequest request);

// Removes the lease (an unknown id is no error) and discards its task's pending uploads. The
// connections no lease needs any more are the runtime's to close afterwards.
pelto::async::Task<void> project_workspace_release(std::shared_ptr<WorkspaceState> state,
                                                   std::string lease_id);

}  // namespace pelto::node_runtime::workspace
