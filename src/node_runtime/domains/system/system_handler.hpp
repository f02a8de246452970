#pragma once
// The system command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/pending_domain.hpp"

namespace pelto::node_runtime::system {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> system_methods();

class SystemHandler : public PendingDomain {
 public:
  SystemHandler() : PendingDomain(system_methods()) {}
};

}  // namespace pelto::node_runtime::system
