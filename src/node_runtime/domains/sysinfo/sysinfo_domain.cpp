#include "node_runtime/domains/sysinfo/sysinfo_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::sysinfo {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"device.sysinfo", no_params, not_implemented}, {"device.cpu", no_params, not_implemented},
      {"device.memory", no_params, not_implemented},  {"device.disks", no_params, not_implemented},
      {"device.network", no_params, not_implemented},
  };
  return rows;
}

}  // namespace

std::shared_ptr<const DomainFactory> sysinfo_domain() {
  return std::make_shared<PendingDomainFactory>("sysinfo", table());
}

}  // namespace pelto::node_runtime::sysinfo
