#include "node_runtime/invoke/pending_domain.hpp"

#include <algorithm>

namespace pelto::node_runtime {

pelto::async::Task<CommandResult> PendingDomain::handle(InvokeRequest request,
                                                        pelto::async::CancellationToken) {
  std::string command = std::move(request.command);
  if (std::find(methods_.begin(), methods_.end(), command) == methods_.end()) {
    co_return std::unexpected(NodeError::command_not_found(std::move(command)));
  }
  co_return std::unexpected(NodeError::execution_failed(command + " is not implemented yet"));
}

}  // namespace pelto::node_runtime
