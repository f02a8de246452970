#include "node_runtime/domains/clipboard/clipboard_handler.hpp"

namespace pelto::node_runtime::clipboard {

std::vector<std::string> clipboard_methods() {
  return {
      "clipboard.read",
      "clipboard.write",
      "clipboard.readImage",
      "clipboard.hasImage",
  };
}

}  // namespace pelto::node_runtime::clipboard
