#include "node_runtime/domains/screen/screen_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::screen {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"screen.record", no_params, not_implemented},
      {"screen.screenshot", no_params, not_implemented},
      {"screen.checkDeps", no_params, not_implemented},
  };
  return rows;
}

}  // namespace

std::shared_ptr<const DomainFactory> screen_domain() {
  return std::make_shared<PendingDomainFactory>("screen", table());
}

}  // namespace pelto::node_runtime::screen
