#include "tendril/core/locator/observed_tree.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace tendril {

namespace {

AdapterError internal(std::string_view message) {
  return adapter_error(ErrorCode::Internal, message);
}

std::vector<std::string> take_list(TriState<std::vector<std::string>>& list) {
  if (auto* v = list.get()) return std::move(*v);
  return {};
}

std::vector<std::string> copy_list(const TriState<std::vector<std::string>>& list) {
  if (const auto* v = list.get()) return *v;
  return {};
}

// One node's own fields, its children left out; a mutable node gives up its ref id, states and
// actions, a const one is copied.
template <class Node>
SnapshotNode own_fields(Node& node) {
  auto& p = node.properties;
  SnapshotNode out;
  out.role = p.role.get() ? *p.role.get() : "unknown";
  if constexpr (std::is_const_v<Node>) {
    out.ref_id = node.ref_id;
    out.states = copy_list(p.states);
    out.available_actions = copy_list(p.available_actions);
  } else {
    out.ref_id = std::move(node.ref_id);
    node.ref_id.reset();
    out.states = take_list(p.states);
    out.available_actions = take_list(p.available_actions);
  }
  if (const auto* name = p.name.get(); name && !name->empty()) out.name = *name;
  if (const auto* value = p.value.get()) out.value = *value;
  if (const auto* d = p.description.get(); d && !d->empty()) out.description = *d;
  if (p.preferred_identifier && *p.preferred_identifier < p.identifiers.size()) {
    out.native_id = p.identifiers[*p.preferred_identifier];
  }
  out.subrole = p.subrole;
  out.role_description = p.role_description;
  out.placeholder = p.placeholder;
  out.dom_classes = p.dom_classes;
  if (const auto* bounds = p.bounds.get()) out.bounds = *bounds;
  if (const auto* visible = p.visible_bounds.get()) out.visible_bounds = *visible;
  out.retained_object = p.retained_object;
  out.children_count = node.children_count;
  out.subtree_truncated = !node.subtree_complete;
  return out;
}

}  // namespace

AdapterResult<ObservedTree> build_observed_tree(std::vector<ObservationNode> roots,
                                                ObservationSource source, QueryStats stats,
                                                bool complete) {
  if (roots.empty()) return std::unexpected(internal("observation contains no roots"));
  ObservedTree tree;
  tree.source = std::move(source);
  tree.query_stats = stats;
  tree.complete = complete;
  for (auto& root : roots) {
    auto index = build_observed_nodes(tree, std::move(root), {}, 0);
    if (!index) return std::unexpected(std::move(index.error()));
    tree.roots.push_back(*index);
  }
  for (const std::uint32_t root : tree.roots) {
    tree.complete = tree.complete && tree.nodes[root].subtree_complete;
  }
  return tree;
}

AdapterResult<std::uint32_t> build_observed_nodes(ObservedTree& tree, ObservationNode node,
                                                  std::vector<std::uint64_t> native_path,
                                                  std::uint8_t depth) {
  if (tree.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(internal("observed tree exceeds u32"));
  }
  const auto index = static_cast<std::uint32_t>(tree.nodes.size());
  ObservedNode observed;
  observed.properties = std::move(node.properties);
  observed.children_count = node.children_count;
  observed.children_listed = node.children_listed;
  observed.native_path = native_path;
  observed.index = index;
  observed.subtree_complete = node.complete;
  tree.nodes.push_back(std::move(observed));
  tree.logical_depths.push_back(depth);

  const std::uint8_t child_depth =
      node.transparent || depth == 255 ? depth : static_cast<std::uint8_t>(depth + 1);
  std::vector<std::uint32_t> children;
  children.reserve(node.children.size());
  bool subtree_complete = node.complete;
  std::optional<std::uint64_t> previous;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    ObservationNode& child = node.children[i];
    const std::uint64_t position = child.native_index.value_or(i);
    if (previous && position <= *previous) {
      return std::unexpected(internal("locator tree children are not in native document order"));
    }
    previous = position;
    std::vector<std::uint64_t> path = native_path;
    path.push_back(position);
    auto built = build_observed_nodes(tree, std::move(child), std::move(path), child_depth);
    if (!built) return built;
    children.push_back(*built);
    subtree_complete = subtree_complete && tree.nodes[*built].subtree_complete;
  }
  if (index >= tree.nodes.size()) {
    return std::unexpected(internal("observed node disappeared during build"));
  }
  tree.nodes[index].children = std::move(children);
  tree.nodes[index].subtree_complete = subtree_complete;
  return index;
}

bool is_structurally_complete(const ObservedTree& tree) {
  if (!tree.complete) return false;
  return std::all_of(tree.nodes.begin(), tree.nodes.end(), [](const ObservedNode& n) {
    return n.subtree_complete && !(n.children_count.value_or(0) > 0 && n.children.empty());
  });
}

AdapterResult<SnapshotNode> project_snapshot_node(ObservedTree& tree, std::uint32_t index) {
  if (index >= tree.nodes.size()) {
    return std::unexpected(internal("observed child index is out of bounds"));
  }
  ObservedNode& node = tree.nodes[index];
  SnapshotNode out = own_fields(node);
  const std::vector<std::uint32_t> children = node.children;
  for (const std::uint32_t child : children) {
    auto projected = project_snapshot_node(tree, child);
    if (!projected) return projected;
    out.children.push_back(std::move(*projected));
  }
  return out;
}

SnapshotNode snapshot_node_fields(const ObservedNode& node) { return own_fields(node); }

AdapterResult<ProjectedRoot> project_single_root(ObservedTree& tree) {
  if (tree.roots.size() != 1) {
    return std::unexpected(internal("accessibility projection requires exactly one root"));
  }
  auto root = project_snapshot_node(tree, tree.roots.front());
  if (!root) return std::unexpected(std::move(root.error()));
  return ProjectedRoot{std::move(*root), tree.complete, tree.nodes.size()};
}

}  // namespace tendril
