#include "tendril/core/snapshot/ref_assignment.hpp"

#include <fmt/format.h>

#include <limits>
#include <random>

#include "tendril/core/refs/identity.hpp"

namespace tendril {

namespace {

AdapterError out_of_bounds() {
  return adapter_error(ErrorCode::Internal, "observed child index is out of bounds");
}

bool is_known_role(std::string_view role) { return is_known_role_name(role) && role != "unknown"; }

bool carries_token(const SnapshotNode& node) {
  return node.retained_object && is_element_token(*node.retained_object);
}

bool is_interactive(const SnapshotNode& node) {
  return is_interactive_node(node.role, node.available_actions);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Something a later read can find the node by: its token, a text, a typed identifier or its
// place on the screen.
bool can_anchor(const SnapshotNode& node) {
  if (carries_token(node) || non_empty(node.name) || non_empty(node.value)) return true;
  if (node.native_id && node.native_id->kind != IdentifierKind::Unknown) return true;
  return node.bounds && is_valid_rect(*node.bounds) && bounds_hash(*node.bounds).has_value();
}

// A group that only wraps one child, with nothing of its own.
bool is_plain_wrapper(const SnapshotNode& node) {
  return node.role == "group" && node.children.size() == 1 && !node.ref_id && !node.name &&
         !node.value && !node.description && !node.native_id && !node.placeholder && !node.hint &&
         !is_interactive(node) && !node.subtree_truncated;
}

bool is_plain_leaf(const SnapshotNode& node) {
  return !node.ref_id && !is_interactive(node) && node.children.empty() && !node.subtree_truncated;
}

std::optional<std::uint32_t> node_at_path(const ObservedTree& tree, const IndexPath& path) {
  if (tree.roots.size() != 1) return std::nullopt;
  std::uint32_t index = tree.roots.front();
  for (const std::uint64_t position : path) {
    if (index >= tree.nodes.size()) return std::nullopt;
    const auto& children = tree.nodes[index].children;
    if (position >= children.size()) return std::nullopt;
    index = children[position];
  }
  if (index >= tree.nodes.size()) return std::nullopt;
  return index;
}

}  // namespace

std::size_t IndexPathHash::operator()(const IndexPath& path) const {
  static const std::size_t seed = std::random_device{}();
  std::size_t h = seed;
  for (const std::uint64_t v : path) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

AdapterResult<SnapshotNode> project_to_depth(const ObservedTree& tree, std::uint32_t root,
                                             std::uint8_t requested_depth) {
  if (root >= tree.nodes.size() || root >= tree.logical_depths.size())
    return std::unexpected(out_of_bounds());
  const ObservedNode& node = tree.nodes[root];
  SnapshotNode out = snapshot_node_fields(node);
  if (node.children.empty()) return out;
  const std::uint32_t first = node.children.front();
  if (first >= tree.logical_depths.size()) return std::unexpected(out_of_bounds());
  if (tree.logical_depths[first] > requested_depth) {
    out.subtree_truncated = true;
    if (node.children.size() <= std::numeric_limits<std::uint32_t>::max())
      out.children_count = static_cast<std::uint32_t>(node.children.size());
    return out;
  }
  out.children.reserve(node.children.size());
  for (const std::uint32_t child : node.children) {
    auto projected = project_to_depth(tree, child, requested_depth);
    if (!projected) return projected;
    out.children.push_back(std::move(*projected));
  }
  return out;
}

void label_splitter_panes(SnapshotNode& node) {
  if (node.role == "splitter" && node.children.size() >= 2) {
    const std::size_t n = node.children.size();
    for (std::size_t i = 0; i < n; ++i) {
      node.children[i].hint = node.subtree_truncated
                                  ? "column " + std::to_string(i + 1)
                                  : "column " + std::to_string(i + 1) + " of " + std::to_string(n);
    }
  }
  for (SnapshotNode& child : node.children) label_splitter_panes(child);
}

bool mark_anchor_paths(const SnapshotNode& node, IndexPath& path, AnchorPaths& anchors,
                       const RefPredicate& accepts) {
  bool needs_anchor = node.subtree_truncated;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    path.push_back(i);
    needs_anchor = mark_anchor_paths(node.children[i], path, anchors, accepts) || needs_anchor;
    path.pop_back();
  }
  if (!needs_anchor) return false;
  const bool known = is_known_role(node.role);
  // An interactive node gets a reference of its own, which anchors what lies below it.
  if (known && is_interactive(node) && accepts(node, path)) return false;
  if (path.empty() || !known) return true;
  if (!can_anchor(node) || !accepts(node, path)) return true;
  anchors.insert(path);
  return false;
}

bool identity_unique_in_observation(const ProjectionContext& context, const RefEntry& entry,
                                    const IndexPath& path) {
  if (!context.tree || !context.index) return false;
  const auto index = node_at_path(*context.tree, path);
  return index && prove_unique_identity(*context.index, entry, *index);
}

bool snapshot_ref_predicate(const ProjectionContext& context, const SnapshotNode& node,
                            const IndexPath& path) {
  if (carries_token(node)) return true;
  RefEntry plain = build_ref_entry(node, context, path);
  plain.states.clear();
  plain.available_actions.clear();
  return identity_unique_in_observation(context, plain, path);
}

AdapterResult<void> assign_refs(SnapshotNode& node, RefMap& map, const ProjectionContext& context,
                                IndexPath& path, const AnchorPaths& anchors) {
  std::optional<RefEntry> entry;
  if (is_interactive(node)) {
    entry = build_ref_entry(node, context, path);
  } else if (anchors.contains(path)) {
    entry = build_ref_entry(node, context, path);
    entry->states.clear();
    entry->available_actions.clear();
  }
  if (entry) {
    entry->renderer_accessibility_forced = context.renderer_flag;
    entry->unique_at_capture = identity_unique_in_observation(context, *entry, path);
    if (!context.include_bounds && ref_has_identity(*entry)) {
      entry->bounds.reset();
      entry->bounds_hash.reset();
      entry->bounds_space.reset();
    }
    auto id = allocate_node_ref(std::move(*entry), map, context.file_budget);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) node.ref_id = std::move(**id);
  }
  if (!context.include_bounds) node.bounds.reset();
  std::vector<SnapshotNode> kept;
  kept.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    path.push_back(i);
    auto assigned = assign_refs(node.children[i], map, context, path, anchors);
    path.pop_back();
    if (!assigned) return assigned;
    SnapshotNode child = std::move(node.children[i]);
    if (context.flatten_groups && is_plain_wrapper(child)) {
      SnapshotNode only = std::move(child.children.front());
      child = std::move(only);
    }
    if (context.drop_plain_leaves && is_plain_leaf(child)) continue;
    kept.push_back(std::move(child));
  }
  node.children = std::move(kept);
  return {};
}

RefEntry build_ref_entry(const SnapshotNode& node, const ProjectionContext& context,
                         const IndexPath& path) {
  const SourceIdentity& source = context.source;
  RefEntry e;
  e.pid = source.pid;
  e.process_instance = source.process_instance;
  e.retained_object = node.retained_object;
  e.role = node.role;
  if (non_empty(node.name)) e.name = node.name;
  if (non_empty(node.value)) e.value = node.value;
  if (non_empty(node.description)) e.description = node.description;
  if (node.native_id && is_non_blank(node.native_id->value)) e.native_id = node.native_id;
  e.states = node.states;
  e.available_actions = node.available_actions;
  for (const std::uint64_t position : path) e.path.push_back(position);
  // The second rectangle is the one live evidence reads first, so the saved one is the same.
  const std::optional<Rect>& rect = node.visible_bounds && is_valid_rect(*node.visible_bounds)
                                        ? node.visible_bounds
                                        : node.bounds;
  if (rect && is_valid_rect(*rect)) {
    e.bounds = rect;
    e.bounds_hash = bounds_hash(*rect);
  }
  e.source_app = source.app_name;
  e.source_window_id = source.window_id;
  e.source_window_title = source.window_title;
  e.source_window_bounds_hash = source.window_bounds_hash;
  e.source_surface = source.surface;
  e.renderer_accessibility_forced = context.renderer_flag;
  // A secure field may be known only by its subrole; its value never reaches a saved file.
  redact_secure_value(e, node.subrole);
  return e;
}

AdapterResult<std::optional<std::string>> allocate_node_ref(RefEntry entry, RefMap& map,
                                                            RefFileBudget* budget) {
  if (!is_known_role(entry.role)) return std::optional<std::string>{};
  if (!validate_ref_entry(entry)) return std::optional<std::string>{};
  if (budget) {
    if (budget->exhausted) return std::optional<std::string>{};
    const std::size_t bytes = ref_entry_file_bytes(
        fmt::format("@e{}", static_cast<std::uint64_t>(map.counter) + 1), entry);
    if (bytes > kRefMapFileLimit - budget->bytes) {
      budget->exhausted = true;
      return std::optional<std::string>{};
    }
    budget->bytes += bytes;
  }
  auto id = allocate_ref_id(map, std::move(entry));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

}  // namespace tendril
