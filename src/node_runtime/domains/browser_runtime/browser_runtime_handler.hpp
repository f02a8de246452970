#pragma once
// The browser runtime command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::browser_runtime {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> browser_runtime_methods();

class BrowserRuntimeHandler : public PendingDomain {
 public:
  BrowserRuntimeHandler() : PendingDomain(browser_runtime_methods()) {}
};

}  // namespace pelto::node_runtime::browser_runtime
