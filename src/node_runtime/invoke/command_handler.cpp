#include "node_runtime/invoke/command_handler.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace pelto::node_runtime {
namespace {

std::string domain_text(std::string_view domain) {
  return domain.empty() ? std::string("unnamed") : std::string(domain);
}

}  // namespace

std::string duplicate_command_text(std::string_view command, std::string_view first,
                                   std::string_view second) {
  if (first == second) {
    return fmt::format("the {} domain lists the command {} twice", domain_text(first), command);
  }
  return fmt::format("the command {} is registered by both the {} and the {} domains", command,
                     domain_text(first), domain_text(second));
}

std::expected<void, std::string> check_command_names(const DomainSet& domains) {
  // The factories list the names their handlers will, so the set is checked at start-up,
  // before anything connects.
  std::map<std::string, std::string_view, std::less<>> owners;
  for (const auto& domain : domains) {
    if (!domain) continue;
    for (auto& name : domain->commands()) {
      auto [it, fresh] = owners.emplace(std::move(name), domain->name());
      if (!fresh)
        return std::unexpected(duplicate_command_text(it->first, it->second, domain->name()));
    }
  }
  return {};
}

std::expected<void, std::string> CommandDispatcher::register_handler(
    std::shared_ptr<CommandHandler> handler, std::string_view domain) {
  if (!handler) return {};
  auto names = handler->commands();
  std::set<std::string_view> own;
  for (const auto& name : names) {
    if (!own.insert(name).second)
      return std::unexpected(duplicate_command_text(name, domain, domain));
    if (auto it = handlers_.find(name); it != handlers_.end()) {
      return std::unexpected(duplicate_command_text(name, it->second.domain, domain));
    }
  }
  for (auto& name : names) handlers_.emplace(std::move(name), Entry{handler, std::string(domain)});
  return {};
}

std::shared_ptr<CommandHandler> CommandDispatcher::find(std::string_view command) const {
  const auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : it->second.handler;
}

NodeResult<std::shared_ptr<CommandHandler>> CommandDispatcher::lookup(
    std::string_view command) const {
  if (auto handler = find(command)) return handler;
  return std::unexpected(NodeError::command_not_found(std::string(command)));
}

}  // namespace pelto::node_runtime
