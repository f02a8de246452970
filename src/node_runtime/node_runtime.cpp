#include "node_runtime/node_runtime.hpp"

#include "common/log/log.hpp"

namespace pelto::node_runtime {

std::shared_ptr<NodeRuntime> NodeRuntime::create() {
  std::shared_ptr<NodeRuntime> runtime(new NodeRuntime());
  pelto::log::get("node_runtime")
      ->info("NodeRuntime created (idle, waiting for configure_node_runtime)");
  return runtime;
}

}  // namespace pelto::node_runtime
