#include "node_runtime/domains/browser_bridge/browser_bridge_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::browser_bridge {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"pelto.transfer.p2p.negotiate", no_params, not_implemented},
      {"pelto.transfer.p2p.sendChunk", no_params, not_implemented},
      {"pelto.transfer.p2p.close", no_params, not_implemented},
      {"camera.list", no_params, not_implemented},
      {"camera.snap", no_params, not_implemented},
      {"camera.clip", no_params, not_implemented},
      {"location.get", no_params, not_implemented},
  };
  return rows;
}

class BrowserBridgeFactory final : public PendingDomainFactory {
 public:
  BrowserBridgeFactory() : PendingDomainFactory("browser_bridge", table()) {}

  pelto::async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan) const override {
    co_return std::make_shared<BrowserBridgeState>();
  }
};

}  // namespace

std::shared_ptr<const DomainFactory> browser_bridge_domain() {
  return std::make_shared<BrowserBridgeFactory>();
}

}  // namespace pelto::node_runtime::browser_bridge
