#include "node_runtime/domains/system/system_handler.hpp"

namespace pelto::node_runtime::system {

std::vector<std::string> system_methods() {
  return {
      "system.run.prepare",
      "system.run",
      "system.which",
      "system.env",
      "system.notify",
      "system.execApprovals.get",
      "system.execApprovals.set",
  };
}

}  // namespace pelto::node_runtime::system
