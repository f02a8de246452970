#pragma once
// The system command domain: planning and running shell commands under the exec-approval
// policy, program lookup, the environment summary, notifications, and reading or
// replacing the policy.

#include <memory>

#include "node_runtime/app_handle.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "platform/desktop/faces/notification_center.hpp"

namespace pelto::node_runtime::system {

// What one configuration's system domain works with.
struct SystemDomain {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<platform::NodePlatform> platform;
  std::shared_ptr<ApprovalService> approvals;  // null: shell commands and the policy refuse
  std::shared_ptr<desktop::NotificationCenter> notifications;
};

const CommandTable<SystemDomain>& system_table();

std::shared_ptr<const DomainFactory> system_domain(
    std::shared_ptr<desktop::NotificationCenter> notifications);

}  // namespace pelto::node_runtime::system
