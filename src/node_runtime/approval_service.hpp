#pragma once
// What the command domains ask of the approval service a configuration lends them. The
// service itself (policy file, prompts, approval window) lives in node_runtime/approvals.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

class SensitiveOperationApprover {
 public:
  virtual ~SensitiveOperationApprover() = default;

  // Asks before a sensitive operation of a domain: `operation` is the command name
  // ("fs.write"), `description` what the user is shown ("Write file: /x"). An error is
  // the operation's answer, unchanged.
  virtual pelto::async::Task<NodeResult<>> approve_sensitive_op(std::string operation,
                                                                std::string description) = 0;
};

class ApprovalService : public SensitiveOperationApprover {
 public:
  // Applies the exec policy to a validated program, asking the user when the policy says
  // so. `unverified_text`, when given, is the caller's own rendering of the command,
  // shown beside it and never used to decide.
  virtual pelto::async::Task<NodeResult<>> approve_exec(
      std::string program, std::vector<std::string> args,
      std::optional<std::string> unverified_text) = 0;

  // The exec policy in force, in the form of its file.
  virtual pelto::async::Task<nlohmann::ordered_json> exec_policy() = 0;
  // Replaces the exec policy with `policy`, read like the file; the new policy is in
  // force only once it is saved.
  virtual pelto::async::Task<NodeResult<>> replace_exec_policy(nlohmann::json policy) = 0;
};

// Builds the service one configuration lends its domains, over the platform's security
// directory.
using ApprovalServiceFactory =
    std::function<std::shared_ptr<ApprovalService>(const std::filesystem::path& security_dir)>;

}  // namespace pelto::node_runtime
