#pragma once
// The process command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::process {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> process_methods();

class ProcessHandler : public PendingDomain {
 public:
  ProcessHandler() : PendingDomain(process_methods()) {}
};

}  // namespace pelto::node_runtime::process
