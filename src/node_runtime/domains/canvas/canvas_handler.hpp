#pragma once
// The canvas command domain. Its commands are listed; their bodies come later.

#include <string>
#include <vector>

#include "node_runtime/invoke/pending_domain.hpp"

namespace pelto::node_runtime::canvas {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> canvas_methods();

class CanvasHandler : public PendingDomain {
 public:
  CanvasHandler() : PendingDomain(canvas_methods()) {}
};

}  // namespace pelto::node_runtime::canvas
