#pragma once
// The workspace command domain: the gateway's workspace methods over the process's workspace
// state (workspace_state.hpp), which lives as long as the process; a principal
// change releases them and a lease keeps its avatar's connection open.

#include <memory>

#include "node_runtime/domain_factory.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"

namespace pelto::node_runtime::workspace {

// `state` is the process's workspace state.
std::shared_ptr<const DomainFactory> workspace_domain(std::shared_ptr<WorkspaceState> state);

}  // namespace pelto::node_runtime::workspace
