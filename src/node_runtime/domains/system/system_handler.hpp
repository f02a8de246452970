#pragma once
// The system command domain: planning and running shell commands under the
// exec-approval policy, program lookup, the environment summary, notifications, and
// reading or replacing the policy.

#include <memory>
#include <string>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "platform/desktop/notification_center.hpp"

namespace pelto::node_runtime::system {

// The full command names this domain serves, in the order it lists them.
std::vector<std::string> system_methods();

class SystemHandler : public CommandHandler {
 public:
  SystemHandler(std::shared_ptr<AppHandle> app, std::shared_ptr<platform::NodePlatform> platform,
                std::shared_ptr<ApprovalService> approvals,
                std::shared_ptr<desktop::NotificationCenter> notifications =
                    desktop::simulated_notification_center());

  std::vector<std::string> commands() const override { return system_methods(); }
  // Races the method against the token; a cancellation answers at once.
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override;

 private:
  pelto::async::Task<CommandResult> dispatch(InvokeRequest request);

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<platform::NodePlatform> platform_;
  std::shared_ptr<ApprovalService> approvals_;
  std::shared_ptr<desktop::NotificationCenter> notifications_;
};

}  // namespace pelto::node_runtime::system
