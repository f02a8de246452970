#include "node_runtime/domains/canvas/canvas_domain.hpp"

#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::canvas {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"canvas.present", no_params, not_implemented},  {"canvas.hide", no_params, not_implemented},
      {"canvas.navigate", no_params, not_implemented}, {"canvas.eval", no_params, not_implemented},
      {"canvas.snapshot", no_params, not_implemented},
  };
  return rows;
}

}  // namespace

std::shared_ptr<const DomainFactory> canvas_domain() {
  return std::make_shared<PendingDomainFactory>("canvas", table());
}

}  // namespace pelto::node_runtime::canvas
