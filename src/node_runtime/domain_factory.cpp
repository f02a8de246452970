#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime {

pelto::async::Task<std::shared_ptr<RetainedState>> DomainFactory::retain(DomainLoan) const {
  co_return nullptr;
}

pelto::async::Task<void> DomainFactory::release(PrincipalChange) const { co_return; }

pelto::async::Task<bool> DomainFactory::holds_avatar(std::string) const { co_return false; }

}  // namespace pelto::node_runtime
