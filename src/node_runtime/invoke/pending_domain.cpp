#include "node_runtime/invoke/pending_domain.hpp"

#include <algorithm>

namespace pelto::node_runtime {

pelto::async::Task<CommandResult> PendingDomain::handle(std::string command, nlohmann::json) {
  if (std::find(methods_.begin(), methods_.end(), command) == methods_.end()) {
    co_return std::unexpected(NodeError::command_not_found(std::move(command)));
  }
  co_return std::unexpected(NodeError::execution_failed(command + " is not implemented yet"));
}

}  // namespace pelto::node_runtime
