#include "node_runtime/domains/process/process_handler.hpp"

namespace pelto::node_runtime::process {

std::vector<std::string> process_methods() {
  return {
      "process.list",
      "process.info",
      "process.kill",
  };
}

}  // namespace pelto::node_runtime::process
