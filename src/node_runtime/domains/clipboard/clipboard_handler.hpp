#pragma once
// The clipboard command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::clipboard {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> clipboard_methods();

class ClipboardHandler : public PendingDomain {
 public:
  ClipboardHandler() : PendingDomain(clipboard_methods()) {}
};

}  // namespace pelto::node_runtime::clipboard
