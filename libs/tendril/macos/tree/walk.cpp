#include "tendril/macos/tree/walk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tendril/macos/ax/clipping.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::size_t kBoundaryChildBudget = 5;

using Visit = AdapterResult<std::optional<ObservationNode>>;
using Children = AdapterResult<std::pair<std::vector<ObservationNode>, bool>>;

std::uint64_t edges_left(const Traversal& t) {
  return t.limits.max_edges - std::min(t.edges, t.limits.max_edges);
}

std::uint64_t nodes_left(const Traversal& t) {
  return t.limits.max_nodes - std::min(t.nodes, t.limits.max_nodes);
}

// Takes the node into the walk unless the deadline, a cycle or the node budget stops it.
bool enter_node(Traversal& t, const AxRef& e, std::uint8_t depth, std::uint8_t raw_depth) {
  auto& stats = t.stats();
  if (exhausted(t.read.until)) {
    ++stats.reads.deadline_exhausted;
  } else if (t.ancestors.contains(e.id())) {
    ++stats.traversal.cycles_skipped;
  } else if (t.nodes >= t.limits.max_nodes) {
    ++stats.traversal.limits.node_hits;
  } else {
    t.ancestors.insert(e.id());
    ++t.nodes;
    ++stats.traversal.nodes_visited;
    stats.traversal.max_logical_depth = std::max(stats.traversal.max_logical_depth, depth);
    stats.traversal.max_raw_depth = std::max(stats.traversal.max_raw_depth, raw_depth);
    return true;
  }
  t.complete = false;
  t.release(1);
  return false;
}

AdapterError root_invalid_error() {
  return with_details(
      with_suggestion(
          stale_ref_error("Live locator root is no longer a valid accessibility element"),
          "Refresh the source snapshot and retry the locator"),
      json{{"ax_error", dt::kAXErrorInvalidUIElement},
           {"complete", false},
           {"kind", "locator_root_invalid"}});
}

// The budgets a reported child count goes past.
void count_child_limits(Traversal& t, std::uint64_t count) {
  auto& limits = t.stats().traversal.limits;
  if (count > t.limits.max_children_per_node) ++limits.child_hits;
  if (count > edges_left(t)) ++limits.edge_hits;
  if (count > nodes_left(t)) ++limits.node_hits;
}

Children visit_children(Traversal& t, std::vector<AxRef> children, std::int64_t reported,
                        bool list_complete, std::uint8_t child_depth, std::uint8_t raw_depth) {
  auto& stats = t.stats();
  bool complete = list_complete && static_cast<std::int64_t>(children.size()) >= reported;
  if (!complete) t.complete = false;
  std::vector<ObservationNode> out;
  if (raw_depth >= t.limits.max_raw_depth && !children.empty()) {
    ++stats.traversal.limits.depth_hits;
    t.release(children.size());
    t.complete = false;
    return std::pair{std::move(out), false};
  }
  bool skipped = false;
  for (std::size_t j = 0; j < children.size(); ++j) {
    if (exhausted(t.read.until)) {
      ++stats.reads.deadline_exhausted;
      t.complete = false;
      t.release(children.size() - j);
      return std::pair{std::move(out), false};
    }
    auto child = visit_node(t, std::move(children[j]), child_depth,
                            static_cast<std::uint8_t>(std::min(raw_depth + 1, 255)));
    if (!child) {
      t.release(children.size() - j - 1);
      return std::unexpected(std::move(child.error()));
    }
    if (!*child) {
      skipped = true;
      complete = false;
      continue;
    }
    // After a skipped sibling, positions no longer give the native index.
    if (skipped) (*child)->native_index = j;
    out.push_back(std::move(**child));
  }
  if (!complete) t.complete = false;
  return std::pair{std::move(out), complete};
}

// The node with its children: read, or, past the logical depth, only counted.
AdapterResult<void> add_children(Traversal& t, NodeRead& r, ObservationNode& node,
                                 std::uint8_t depth, std::uint8_t raw_depth) {
  const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(r.reported, 0));
  const std::uint64_t n = r.children.size();
  if (r.web_wrapper) ++t.stats().traversal.web_wrapper_nodes;
  count_child_limits(t, count);
  t.handles += n;
  t.stats().traversal.peak_handles_owned =
      std::max(t.stats().traversal.peak_handles_owned, t.handles);
  const std::uint8_t child_depth =
      r.web_wrapper ? depth : static_cast<std::uint8_t>(std::min(depth + 1, 255));
  node.children_listed = true;
  node.transparent = r.web_wrapper;
  if (child_depth > t.limits.max_depth) {
    t.release(n);
    r.children.clear();
    if (count >= 1 && count <= 0xFFFFFFFFull)
      node.children_count = static_cast<std::uint32_t>(count);
    node.complete = r.own_complete && r.children_complete;
    return {};
  }
  t.edges = std::min(t.edges + n, t.limits.max_edges);
  // The children see what this node leaves of the clip; its siblings see the clip as it was.
  const std::optional<Rect> clip = t.read.clip;
  t.read.clip = update_clip(clip, r.ax_role, r.frame);
  auto kids = visit_children(t, std::move(r.children), r.reported, r.children_complete, child_depth,
                             raw_depth);
  t.read.clip = clip;
  if (!kids) return std::unexpected(std::move(kids.error()));
  node.children = std::move(kids->first);
  node.complete = r.own_complete && kids->second;
  return {};
}

}  // namespace

Visit visit_node(Traversal& t, AxRef e, std::uint8_t depth, std::uint8_t raw_depth) {
  if (!enter_node(t, e, depth, raw_depth)) return std::nullopt;
  const std::uint64_t cap =
      std::min({t.limits.max_children_per_node, edges_left(t), nodes_left(t)});
  const EvidenceSwitches& evidence =
      raw_depth == 0 ? t.limits.root_evidence : t.limits.descendant_evidence;
  // A skeleton's nodes, and a root asked for more than its descendants, may name an unnamed
  // control by its children even past the logical depth.
  const bool root_asks_more = raw_depth == 0 && evidence != t.limits.descendant_evidence &&
                              (evidence.name || evidence.description);
  const std::size_t boundary = t.limits.skeleton || root_asks_more ? kBoundaryChildBudget : 0;
  auto read =
      read_node_properties(t.read, e, evidence, static_cast<std::size_t>(cap), depth, boundary);
  if (!read) {
    t.ancestors.erase(e.id());
    return std::unexpected(std::move(read.error()));
  }
  const auto* role = read->node.properties.role.get();
  if (role && *role == "webarea") t.web_area_seen = true;
  if (read->invalid) {
    t.ancestors.erase(e.id());
    t.release(1);
    if (raw_depth > 0) {
      t.complete = false;
      return std::nullopt;
    }
    return std::unexpected(root_invalid_error());
  }
  Visit out{std::move(read->node)};
  ObservationNode& node = **out;
  auto added = add_children(t, *read, node, depth, raw_depth);
  t.ancestors.erase(e.id());
  if (!added) return std::unexpected(std::move(added.error()));
  t.release(1);
  if (!node.complete) t.complete = false;
  return out;
}

}  // namespace tendril::macos
