#include "node_runtime/domains/computer_use/blocking_task.hpp"

#include <fmt/format.h>

namespace pelto::node_runtime::computer_use {

NodeError task_join_error(std::string_view failure) {
  return NodeError::internal(fmt::format("Computer use task join error: {}", failure));
}

}  // namespace pelto::node_runtime::computer_use
