#include "node_runtime/domains/browser_runtime/browser_runtime_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::browser_runtime {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"browser.runtime", no_params, not_implemented},
  };
  return rows;
}

}  // namespace

std::shared_ptr<const DomainFactory> browser_runtime_domain() {
  return std::make_shared<PendingDomainFactory>("browser_runtime", table());
}

}  // namespace pelto::node_runtime::browser_runtime
