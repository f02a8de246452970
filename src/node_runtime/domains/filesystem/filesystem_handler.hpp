#pragma once
// The fs.* command domain: approval of the mutating methods, then the policy
// checks and one blocking task per invocation.

#include <memory>
#include <string>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/async/task.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime::filesystem {

// The ten method names, in table order.
std::vector<std::string> fs_methods();

class FilesystemHandler final : public CommandHandler {
 public:
  FilesystemHandler(std::shared_ptr<SensitiveOperationApprover> approver,
                    std::shared_ptr<FsPolicyState> policy);

  std::vector<std::string> commands() const override { return fs_methods(); }
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override;

  const std::shared_ptr<FsPolicyState>& policy() const { return policy_; }

 private:
  std::shared_ptr<SensitiveOperationApprover> approver_;
  std::shared_ptr<FsPolicyState> policy_;
};

}  // namespace pelto::node_runtime::filesystem
