#include "node_runtime/domains/browser_bridge/browser_bridge_handler.hpp"

namespace pelto::node_runtime::browser_bridge {

std::vector<std::string> browser_bridge_methods() {
  return {
      "pelto.transfer.p2p.negotiate",
      "pelto.transfer.p2p.sendChunk",
      "pelto.transfer.p2p.close",
      "camera.list",
      "camera.snap",
      "camera.clip",
      "location.get",
  };
}

}  // namespace pelto::node_runtime::browser_bridge
