#pragma once
// What this domain needs of the approval of sensitive operations: one awaited
// question per mutating method, answered with success or the refusal to return.

#include <expected>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::filesystem {

class SensitiveOperationApprover {
 public:
  virtual ~SensitiveOperationApprover() = default;

  // `command` is the method name ("fs.write"), `description` what the user is
  // shown ("Write file: /x"). An error is the method's result, unchanged.
  virtual pelto::async::Task<NodeResult<>> approve_sensitive_op(std::string command,
                                                                std::string description) = 0;
};

}  // namespace pelto::node_runtime::filesystem
