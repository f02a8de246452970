#pragma once
// The workspace command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::workspace {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> workspace_methods();

class WorkspaceHandler : public PendingDomain {
 public:
  WorkspaceHandler() : PendingDomain(workspace_methods()) {}
};

}  // namespace pelto::node_runtime::workspace
