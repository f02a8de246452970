#include "node_runtime/domains/system/system_handler.hpp"

#include "node_runtime/domains/system/command_resolver.hpp"
#include "node_runtime/domains/system/notifier.hpp"
#include "node_runtime/domains/system/shell_executor.hpp"

namespace pelto::node_runtime::system {

std::vector<std::string> system_methods() {
  return {
      "system.run.prepare",
      "system.run",
      "system.which",
      "system.env",
      "system.notify",
      "system.execApprovals.get",
      "system.execApprovals.set",
  };
}

SystemHandler::SystemHandler(std::shared_ptr<AppHandle> app,
                             std::shared_ptr<platform::NodePlatform> platform,
                             std::shared_ptr<ApprovalService> approvals,
                             std::shared_ptr<desktop::NotificationCenter> notifications)
    : app_(std::move(app)),
      platform_(std::move(platform)),
      approvals_(std::move(approvals)),
      notifications_(std::move(notifications)) {}

pelto::async::Task<CommandResult> SystemHandler::dispatch(InvokeRequest request) {
  const std::string& c = request.command;
  const nlohmann::json& params = request.params;
  if (c == "system.run.prepare") co_return run_prepare(params);
  if (c == "system.run") {
    auto op = run_command(platform_, approvals_, params, request.timeout_ms);
    co_return co_await std::move(op);
  }
  if (c == "system.which") {
    auto op = which(platform_, params);
    co_return co_await std::move(op);
  }
  if (c == "system.env") {
    auto op = environment_summary(platform_);
    co_return co_await std::move(op);
  }
  if (c == "system.notify") co_return notify(*app_, notifications_, params);
  if (c == "system.execApprovals.get") {
    auto op = approvals_->exec_policy();
    co_return nlohmann::json(co_await std::move(op));
  }
  if (c == "system.execApprovals.set") {
    auto op = approvals_->replace_exec_policy(params);
    if (auto replaced = co_await std::move(op); !replaced)
      co_return std::unexpected(replaced.error());
    co_return nlohmann::json{{"updated", true}};
  }
  co_return std::unexpected(NodeError::command_not_found(c));
}

pelto::async::Task<CommandResult> SystemHandler::handle(InvokeRequest request,
                                                        pelto::async::CancellationToken token) {
  const std::string command = request.command;
  auto op = dispatch(std::move(request));
  auto raced = pelto::async::run_until_cancelled(token, std::move(op));
  auto result = co_await std::move(raced);
  if (!result) {
    co_return std::unexpected(NodeError::cancelled(command + " cancelled by node.invoke.cancel"));
  }
  co_return std::move(*result);
}

}  // namespace pelto::node_runtime::system
