#include "node_runtime/domains/system/system_domain.hpp"

#include "node_runtime/domains/system/system_handler.hpp"

namespace pelto::node_runtime::system {

namespace {

class SystemFactory final : public DomainFactory {
 public:
  std::string_view name() const override { return "system"; }
  std::vector<std::string> commands() const override { return system_methods(); }
  std::shared_ptr<CommandHandler> build(DomainLoan loan) const override {
    return std::make_shared<SystemHandler>(std::move(loan.app), std::move(loan.platform),
                                           std::move(loan.approvals));
  }
};

}  // namespace

std::shared_ptr<const DomainFactory> system_domain() { return std::make_shared<SystemFactory>(); }

}  // namespace pelto::node_runtime::system
