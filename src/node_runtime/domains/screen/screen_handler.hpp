#pragma once
// The screen command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::screen {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> screen_methods();

class ScreenHandler : public PendingDomain {
 public:
  ScreenHandler() : PendingDomain(screen_methods()) {}
};

}  // namespace pelto::node_runtime::screen
