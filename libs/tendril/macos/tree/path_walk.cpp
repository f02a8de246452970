#include "tendril/macos/tree/path_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/node_properties.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/tree/anchor_roots.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

AdapterError incomplete_tree_error(std::string_view phase) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::AppUnresponsive,
                        fmt::format("Strict element resolution observed an incomplete "
                                    "accessibility tree during {}",
                                    phase)),
          "Retry after the target application finishes updating its accessibility tree"),
      json{{"complete", false},
           {"depth", 0},
           {"kind", "resolution_traversal_incomplete"},
           {"phase", phase},
           {"retryable", true}});
}

// The child at one index of a node, through the child attributes the node's role uses. Each
// attribute is counted, read at the index and counted again; a list that changes meanwhile is
// read again after at most 1 ms, three passes at most.
struct ChildAtIndex {
  ChildAtIndex(dt::Accessibility& ax, const AxRef& node, std::uint64_t index, Instant until,
               QueryStats& stats)
      : ax(ax),
        node(node),
        at(static_cast<std::int64_t>(std::min<std::uint64_t>(index, INT64_MAX))),
        until(until),
        stats(stats) {}

  dt::Accessibility& ax;
  const AxRef& node;
  std::int64_t at;
  Instant until;
  QueryStats& stats;
  // Over all passes.
  bool changed = false, short_read = false;
  // Over one pass.
  bool consistent = true, invalid = false, disabled = false;
  std::optional<AxRef> value;

  AxError count(std::string_view a, std::int64_t& n) {
    if (!arm(ax, node, until, CallPolicy::Read)) return dt::kAXErrorCannotComplete;
    return ax.get_attribute_value_count(node, a, n);
  }

  void note(AxError e) {
    ++stats.reads.child_reads;
    if (e == dt::kAXErrorCannotComplete) ++stats.reads.cannot_complete;
    if (e != 0 && e != dt::kAXErrorCannotComplete && !in_absent_set(e))
      ++stats.reads.native_read_failures;
    invalid |= e == dt::kAXErrorInvalidUIElement;
    disabled |= e == dt::kAXErrorAPIDisabled;
  }

  // One attribute; true when the pass ends with it.
  bool read_attribute(std::string_view a) {
    value.reset();
    if (exhausted(until)) {
      consistent = false;
      return true;
    }
    std::int64_t first = 0;
    const AxError e1 = count(a, first);
    note(e1);
    if (e1 == dt::kAXErrorNoValue || e1 == dt::kAXErrorAttributeUnsupported) return false;
    if (e1 != 0) {
      consistent = false;
      return invalid || disabled;
    }
    if (at < first) {
      dt::AxArray one;
      AxError e = dt::kAXErrorCannotComplete;
      if (arm(ax, node, until, CallPolicy::Read)) e = ax.copy_attribute_values(node, a, at, 1, one);
      note(e);
      if (e == 0 && !one.items.empty()) value = as_element(one.items[0]);
      short_read |= e == 0 && one.items.empty();
    }
    std::int64_t second = 0;
    const AxError e2 = count(a, second);
    note(e2);
    changed |= e2 == 0 && second != first;
    if (e2 != 0 || second != first || (at < first && !value)) consistent = false;
    return (e2 == 0 && second != 0) || a == "AXChildren" || invalid || disabled;
  }

  void pass(std::span<const std::string_view> attributes) {
    consistent = true;
    invalid = disabled = false;
    value.reset();
    for (std::string_view a : attributes) {
      if (read_attribute(a)) break;
    }
  }

  void tally() {
    if (changed) ++stats.traversal.limits.child_count_changes;
    if (short_read) ++stats.traversal.limits.child_hits;
  }
};

// One step along a saved path: the child at the index, or none past the end of the list.
AdapterResult<std::optional<AxRef>> path_step(dt::Accessibility& ax, const AxRef& node,
                                              std::uint64_t index, Instant until, QueryStats& stats,
                                              PathBudget& budget) {
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (budget.nodes_left() == 0) {
    ++stats.traversal.limits.node_hits;
    return std::unexpected(incomplete_tree_error("path_node_budget"));
  }
  ++budget.nodes;
  ++stats.traversal.nodes_visited;
  ++stats.reads.attribute_batches;
  ++stats.reads.attributes_requested;
  auto role = read_surface_string_attribute(ax, node, "AXRole", until);
  if (!role) return std::unexpected(std::move(role.error()));
  const auto attributes = child_attributes(role->value_or(""));
  ChildAtIndex child(ax, node, index, until, stats);
  for (int pass = 0; pass < 3; ++pass) {
    child.pass(attributes);
    if (child.disabled) {
      child.tally();
      return std::unexpected(accessibility_permission_error());
    }
    if (child.consistent) {
      child.tally();
      if (child.value) budget.spend_edges(1);
      return std::move(child.value);
    }
    if (child.invalid || exhausted(until)) break;
    pause_within(until, Duration{0, 1'000'000});
  }
  child.tally();
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  return std::unexpected(incomplete_tree_error("path_children"));
}

// The end node's own evidence only: its children are counted, not read.
AdapterResult<NodeRead> read_end_node(dt::Accessibility& ax, const AxRef& node, Instant until,
                                      QueryStats& stats, PathBudget& budget) {
  if (budget.nodes_left() == 0) {
    ++stats.traversal.limits.node_hits;
    return std::unexpected(incomplete_tree_error("node_budget"));
  }
  ++budget.nodes;
  ++stats.traversal.nodes_visited;
  TreeLimits limits = budget.limits;
  limits.max_depth = 0;
  const std::uint64_t nodes_left = budget.nodes_left(), edges_left = budget.edges_left();
  const std::uint64_t cap = std::min({nodes_left, edges_left, limits.max_children_per_node});
  ReadContext context{ax, limits, until, stats, std::nullopt};
  auto read = read_node_properties(context, node, kAllEvidence, static_cast<std::size_t>(cap), 0);
  if (!read) return read;
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(read->reported, 0));
  if (count > limits.max_children_per_node) ++stats.traversal.limits.child_hits;
  if (count > edges_left) ++stats.traversal.limits.edge_hits;
  if (count > nodes_left) ++stats.traversal.limits.node_hits;
  budget.spend_edges(read->children.size());
  return read;
}

}  // namespace

AdapterError finish_resolution_phase(AdapterError e, QueryStats& stats, Instant start,
                                     std::string_view phase) {
  stats.elapsed_us = to_ns(saturating_sub(monotonic_now(), start)) / 1000;
  if (e.details && !e.details->is_object()) return e;
  return add_details(std::move(e), json{{"path_fast", true},
                                        {"query_stats", serialize_query_stats(stats)},
                                        {"resolution_phase", phase}});
}

AdapterResult<NativeHandle> resolve_by_path(const Platform& p, const RefEntry& entry,
                                            Instant until) {
  const bool anchored = entry.source_surface != SurfaceKind::Window || entry.source_window_id ||
                        entry.source_window_title;
  const Instant start = monotonic_now();
  PathBudget budget;
  QueryStats& stats = budget.stats;
  auto finish = [&](AdapterError e, std::string_view phase) {
    return std::unexpected(finish_resolution_phase(std::move(e), stats, start, phase));
  };
  if (!anchored || (entry.root_ref && !entry.path_is_absolute))
    return finish(element_not_found_error("locator anchor"), "locator_anchor_insufficient");
  auto roots = anchor_roots(p, entry, until, budget);
  if (!roots) return finish(std::move(roots.error()), "locator_anchor_roots");
  constexpr std::string_view kPath = "locator_anchor_path";
  dt::Accessibility& ax = p.desktop;
  // The saved anchor names one root at most, so one candidate at most is found.
  std::vector<AxRef> candidates;
  std::optional<AdapterError> held;
  for (const AxRef& root : *roots) {
    if (exhausted(until)) return finish(locator_budget_exhausted_error(), kPath);
    std::optional<AxRef> current = root;
    for (std::uint64_t index : entry.path) {
      auto child = path_step(ax, *current, index, until, stats, budget);
      if (!child) return finish(std::move(child.error()), kPath);
      current = std::move(*child);
      if (!current) break;
    }
    if (!current) continue;
    auto read = read_end_node(ax, *current, until, stats, budget);
    if (!read) return finish(std::move(read.error()), kPath);
    const NodeProperties& props = read->node.properties;
    if (read->invalid) continue;
    if (props.role.kind() == TriState<std::string>::Kind::Unknown) {
      if (!held) held = identity_unknown_error(entry.role);
      continue;
    }
    if (!props.role.get() || *props.role.get() != entry.role) continue;
    candidates.push_back(std::move(*current));
  }
  if (held) return finish(std::move(*held), kPath);
  if (candidates.size() == 1) return to_handle(std::move(candidates.front()));
  return finish(element_not_found_error("element"), kPath);
}

}  // namespace tendril::macos
