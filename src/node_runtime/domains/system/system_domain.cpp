#include "node_runtime/domains/system/system_domain.hpp"

#include "node_runtime/domains/system/command_resolver.hpp"
#include "node_runtime/domains/system/notifier.hpp"
#include "node_runtime/domains/system/shell_executor.hpp"

namespace pelto::node_runtime::system {

namespace {

pelto::async::Task<CommandResult> exec_approvals_get(std::shared_ptr<SystemDomain> domain, NoParams,
                                                     Invocation) {
  if (!domain->approvals) co_return std::unexpected(NodeError::internal(std::string(kNoApprover)));
  auto read = domain->approvals->exec_policy();
  co_return nlohmann::json(co_await std::move(read));
}

pelto::async::Task<CommandResult> exec_approvals_set(std::shared_ptr<SystemDomain> domain,
                                                     nlohmann::json policy, Invocation) {
  if (!domain->approvals) co_return std::unexpected(NodeError::internal(std::string(kNoApprover)));
  auto replace = domain->approvals->replace_exec_policy(std::move(policy));
  if (auto replaced = co_await std::move(replace); !replaced) {
    co_return std::unexpected(replaced.error());
  }
  co_return nlohmann::json{{"updated", true}};
}

class SystemFactory final : public TableFactory<SystemDomain> {
 public:
  explicit SystemFactory(std::shared_ptr<desktop::NotificationCenter> notifications)
      : TableFactory("system", system_table()), notifications_(std::move(notifications)) {}

 protected:
  std::shared_ptr<SystemDomain> make(DomainLoan loan) const override {
    return std::make_shared<SystemDomain>(SystemDomain{
        std::move(loan.app), std::move(loan.platform), std::move(loan.approvals), notifications_});
  }

 private:
  std::shared_ptr<desktop::NotificationCenter> notifications_;
};

}  // namespace

const CommandTable<SystemDomain>& system_table() {
  static const CommandTable<SystemDomain> rows = {
      {"system.run.prepare", parse_prepare, run_prepare},
      {"system.run", parse_run, run_command},
      {"system.which", parse_which, which},
      {"system.env", no_params, environment_summary},
      {"system.notify", parse_notify, notify},
      {"system.execApprovals.get", no_params, exec_approvals_get},
      {"system.execApprovals.set", whole_params, exec_approvals_set},
  };
  return rows;
}

std::shared_ptr<const DomainFactory> system_domain(
    std::shared_ptr<desktop::NotificationCenter> notifications) {
  return std::make_shared<SystemFactory>(std::move(notifications));
}

}  // namespace pelto::node_runtime::system
