#pragma once
// The node property reader: one element's evidence, as the evidence switches ask, within the
// observation's text budgets, and the children it lists.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

struct ReadContext {
  dt::Accessibility& ax;
  const TreeLimits& limits;
  Instant until;
  QueryStats& stats;
  std::optional<std::uint64_t> focused;  // the application's focused element
  NodeReadBudget budget = NodeReadBudget::for_limits(limits);
};

struct NodeRead {
  ObservationNode node;
  std::string ax_role;
  std::vector<dt::AxRef> children;
  std::int64_t reported = 0;
  bool children_complete = true;
  bool invalid = false;
  bool web_wrapper = false;
  bool own_complete = true;
};

// Children past `depth` + 1 (the node's own level for a web wrapper) beyond the limits'
// logical depth are counted, not read; at most `child_cap` are read.
AdapterResult<NodeRead> read_node_properties(ReadContext& c, const dt::AxRef& e,
                                             const EvidenceSwitches& ev, std::size_t child_cap,
                                             std::uint8_t depth);

// The attributes an element of the role lists its children under, in the order they are tried.
std::span<const std::string_view> child_attributes(std::string_view ax_role);

// A failed read as the statistics count it: cannot complete, or a native failure.
void count_read_failure(QueryStats& stats, dt::AxError err);

}  // namespace tendril::macos
