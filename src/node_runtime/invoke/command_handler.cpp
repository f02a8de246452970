#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime {

void CommandDispatcher::register_handler(std::shared_ptr<CommandHandler> handler) {
  if (!handler) return;
  for (auto& name : handler->commands()) handlers_.insert_or_assign(std::move(name), handler);
}

std::shared_ptr<CommandHandler> CommandDispatcher::find(std::string_view command) const {
  const auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : it->second;
}

NodeResult<std::shared_ptr<CommandHandler>> CommandDispatcher::lookup(
    std::string_view command) const {
  if (auto handler = find(command)) return handler;
  return std::unexpected(NodeError::command_not_found(std::string(command)));
}

}  // namespace pelto::node_runtime
