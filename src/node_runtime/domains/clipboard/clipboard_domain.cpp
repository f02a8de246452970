#include "node_runtime/domains/clipboard/clipboard_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::clipboard {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"clipboard.read", no_params, not_implemented},
      {"clipboard.write", no_params, not_implemented},
      {"clipboard.readImage", no_params, not_implemented},
      {"clipboard.hasImage", no_params, not_implemented},
  };
  return rows;
}

}  // namespace

std::shared_ptr<const DomainFactory> clipboard_domain() {
  return std::make_shared<PendingDomainFactory>("clipboard", table());
}

}  // namespace pelto::node_runtime::clipboard
