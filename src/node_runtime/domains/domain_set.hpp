#pragma once
// The command domains of the node runtime, in registration order.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::workspace {
class WorkspaceState;
}

namespace pelto::node_runtime {

// What the domains keep for the whole process; each left null is built afresh.
struct DomainSetOptions {
  std::shared_ptr<workspace::WorkspaceState> workspace;
};

DomainSet domain_set(DomainSetOptions options = {});

}  // namespace pelto::node_runtime
