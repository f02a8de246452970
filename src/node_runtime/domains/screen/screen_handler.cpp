#include "node_runtime/domains/screen/screen_handler.hpp"

namespace pelto::node_runtime::screen {

std::vector<std::string> screen_methods() {
  return {
      "screen.record",
      "screen.screenshot",
      "screen.checkDeps",
  };
}

}  // namespace pelto::node_runtime::screen
