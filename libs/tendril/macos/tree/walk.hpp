#pragma once
// The walk of one observation: each node read once within the tree budgets, cycles skipped,
// and every handle the walk took released again.

#include <cstdint>
#include <optional>
#include <set>

#include "tendril/macos/ax/node_properties.hpp"

namespace tendril::macos {

struct Traversal {
  ReadContext& read;
  const TreeLimits& limits;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::set<std::uint64_t> ancestors;
  std::uint64_t handles = 1;
  bool complete = true;
  bool web_area_seen = false;

  void release(std::uint64_t n) { handles = n > handles ? 0 : handles - n; }
  QueryStats& stats() { return read.stats; }
};

// The node and its subtree; none when the node was skipped (deadline, cycle, budget, or a
// descendant that became invalid), which leaves the walk incomplete.
AdapterResult<std::optional<ObservationNode>> visit_node(Traversal& t, dt::AxRef e,
                                                         std::uint8_t depth,
                                                         std::uint8_t raw_depth);

}  // namespace tendril::macos
