#include "node_runtime/domains/canvas/canvas_handler.hpp"

namespace pelto::node_runtime::canvas {

std::vector<std::string> canvas_methods() {
  return {
      "canvas.present", "canvas.hide", "canvas.navigate", "canvas.eval", "canvas.snapshot",
  };
}

}  // namespace pelto::node_runtime::canvas
