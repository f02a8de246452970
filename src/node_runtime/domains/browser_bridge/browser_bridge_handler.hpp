#pragma once
// The browser bridge command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::browser_bridge {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> browser_bridge_methods();

class BrowserBridgeHandler : public PendingDomain {
 public:
  BrowserBridgeHandler() : PendingDomain(browser_bridge_methods()) {}
};

}  // namespace pelto::node_runtime::browser_bridge
