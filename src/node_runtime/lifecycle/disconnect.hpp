#pragma once
// Taking gateway connections down again: the whole runtime back to idle, every
// connection at once, the old principal's state in the domains, and the avatars no
// longer wanted.
// Stopping a connection sets its shutdown flag, wakes it and waits a bounded time for
// its supervisor; one that has not ended by then is detached, never aborted.

#include <chrono>
#include <memory>

#include "common/async/task.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

// Signals the entry's context and waits at most `bound` for its supervisor.
pelto::async::Task<void> stop_avatar_connection(AvatarConnection entry,
                                                std::chrono::milliseconds bound);

// Back to idle: the domains release everything of the principal, the principal is
// forgotten and every connection stopped; holds the lifecycle lock throughout.
pelto::async::Task<void> disconnect_runtime(std::shared_ptr<NodeRuntime> runtime);

// The caller holds the lifecycle lock. Every entry is signalled before any is waited for;
// the retained domain objects go and the tray's connection fields are reset.
pelto::async::Task<void> stop_all_connections(std::shared_ptr<NodeRuntime> runtime);

// Each domain of the runtime's set releases the old principal's state, in set order.
pelto::async::Task<void> release_principal_state(std::shared_ptr<NodeRuntime> runtime,
                                                 PrincipalChange change);

// Closes every avatar that is not primary, is held by no domain and has no running
// invocation; closes nothing while a retained domain object keeps connections open.
pelto::async::Task<void> close_idle_avatar_connections(std::shared_ptr<NodeRuntime> runtime);

}  // namespace pelto::node_runtime
