#include "node_runtime/domains/process/process_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::process {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"process.list", no_params, not_implemented},
      {"process.info", no_params, not_implemented},
      {"process.kill", no_params, not_implemented},
  };
  return rows;
}

}  // namespace

std::shared_ptr<const DomainFactory> process_domain() {
  return std::make_shared<PendingDomainFactory>("process", table());
}

}  // namespace pelto::node_runtime::process
