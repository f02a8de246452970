#include "node_runtime/domains/browser_runtime/browser_runtime_handler.hpp"

namespace pelto::node_runtime::browser_runtime {

std::vector<std::string> browser_runtime_methods() {
  return {
      "browser.runtime",
  };
}

}  // namespace pelto::node_runtime::browser_runtime
