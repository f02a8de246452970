#pragma once
// The system command domain: planning and running shell commands under the exec-approval
// policy, program lookup, the environment summary, notifications, and reading or
// replacing the policy.

#include <memory>

#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime::system {

std::shared_ptr<const DomainFactory> system_domain();

}  // namespace pelto::node_runtime::system
