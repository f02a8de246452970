#pragma once
// The roots a saved path is walked from again: the saved surface, the source window by its
// verified number or its title, or the application itself.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/tree_limits.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// The default tree limits and what one attempt has used of them: a node per path step and end
// node, an edge per child taken and per root loaded.
struct PathBudget {
  TreeLimits limits;
  NodeReadBudget text = NodeReadBudget::for_limits(limits);
  QueryStats stats;  // the reads of the attempt
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;

  std::uint64_t nodes_left() const { return limits.max_nodes - std::min(nodes, limits.max_nodes); }
  std::uint64_t edges_left() const { return limits.max_edges - std::min(edges, limits.max_edges); }
  void spend_edges(std::uint64_t n) { edges += std::min(n, edges_left()); }
};

// A root list read as one page: counted, read, counted again, its reads counted in the
// budget's statistics and its elements as edges. A list that changes meanwhile or runs past the
// page size (what the budget has left) is an incomplete read the caller retries; an empty or
// missing list is none.
AdapterResult<std::optional<std::vector<dt::AxRef>>> read_root_array(dt::Accessibility& ax,
                                                                     const dt::AxRef& e,
                                                                     std::string_view attribute,
                                                                     Instant until,
                                                                     PathBudget& budget);

AdapterResult<std::vector<dt::AxRef>> anchor_roots(const Platform& p, const RefEntry& entry,
                                                   Instant until, PathBudget& budget);

}  // namespace tendril::macos
