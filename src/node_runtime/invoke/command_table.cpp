#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime {

CommandResult not_implemented(std::shared_ptr<PendingDomain>, NoParams, Invocation call) {
  return std::unexpected(
      NodeError::execution_failed(std::string(call.command) + " is not implemented yet"));
}

std::shared_ptr<PendingDomain> PendingDomainFactory::make(DomainLoan) const {
  return std::make_shared<PendingDomain>();
}

namespace detail {

pelto::async::Task<CommandResult> answer_now(CommandResult result) { co_return result; }

pelto::async::Task<NodeResult<>> ask_first(std::shared_ptr<SensitiveOperationApprover> approver,
                                           std::string command, std::string question) {
  if (!approver) co_return std::unexpected(NodeError::internal(std::string(kNoApprover)));
  auto approval = approver->approve_sensitive_op(std::move(command), std::move(question));
  co_return co_await std::move(approval);
}

CommandResult cancelled_answer(std::string_view command) {
  return std::unexpected(
      NodeError::cancelled(std::string(command) + " cancelled by node.invoke.cancel"));
}

}  // namespace detail

}  // namespace pelto::node_runtime
