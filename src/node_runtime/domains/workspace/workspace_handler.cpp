#include "node_runtime/domains/workspace/workspace_handler.hpp"

namespace pelto::node_runtime::workspace {

std::vector<std::string> workspace_methods() {
  return {
      "workspace.prepare",
      "workspace.execute",
      "workspace.release",
      "workspace.validate",
  };
}

}  // namespace pelto::node_runtime::workspace
