#pragma once
// One accessibility observation as the engine reasons about it: the adapter's raw nodes
// flattened into index-addressed nodes in native document order, with per-node
// completeness and logical depth, and the projection back into snapshot nodes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/node_evidence.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

// What the adapter reads: one raw node owning its children.
struct ObservationNode {
  NodeProperties properties;
  std::optional<std::uint64_t> native_index;    // absent: numbered by position
  std::vector<ObservationNode> children;        // native order
  std::optional<std::uint32_t> children_count;  // set when the depth limit stopped the read
  bool complete = false;
  bool children_listed = false;
  bool transparent = false;  // a wrapper that does not count toward the logical depth
};

// What an observation was read under, carried unchanged into its tree: the scope and surface,
// the process it belongs to, and what its target names (the application, the window, or the
// saved evidence of the element it started from).
struct ObservationSource {
  enum class Scope : std::uint8_t { Application, Window, Element, SavedRef };
  Scope scope = Scope::Window;
  SurfaceKind surface = SurfaceKind::Window;
  bool renderer_accessibility_forced = false;
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance;
  std::optional<std::string> app_name;
  std::optional<std::string> window_id;  // a window scope's "w-<number>"; none for the whole app
  std::optional<std::string> window_title;
  std::optional<Rect> window_bounds;
  // Element: the root element's saved entry and reference text. SavedRef: the entry being
  // re-read, and the ref its path starts from when the reader knows one.
  std::optional<RefEntry> entry;
  std::optional<std::string> ref_text;
  std::optional<std::string> root_ref;
};

struct ObservedNode {
  NodeProperties properties;
  std::vector<std::uint32_t> children;
  std::optional<std::string> ref_id;
  std::optional<std::uint32_t> children_count;
  std::vector<std::uint64_t> native_path;  // from the observation root; empty for a root
  std::uint32_t index = 0;
  bool subtree_complete = false;
  bool children_listed = false;
};

struct ObservedTree {
  ObservationSource source;
  std::vector<ObservedNode> nodes;  // pre-order, native document order
  std::vector<std::uint32_t> roots;
  std::vector<std::uint8_t> logical_depths;
  QueryStats query_stats;
  bool complete = false;
};

AdapterResult<ObservedTree> build_observed_tree(std::vector<ObservationNode> roots,
                                                ObservationSource source, QueryStats stats,
                                                bool complete);
// Appends `node` and its subtree; answers the node's index.
AdapterResult<std::uint32_t> build_observed_nodes(ObservedTree& tree, ObservationNode node,
                                                  std::vector<std::uint64_t> native_path,
                                                  std::uint8_t depth);

bool is_structurally_complete(const ObservedTree& tree);

// Moves ref ids, states and actions out of the nodes: a tree is projected once.
AdapterResult<SnapshotNode> project_snapshot_node(ObservedTree& tree, std::uint32_t index);

// One node's own fields as a snapshot node (its children left out), copied.
SnapshotNode snapshot_node_fields(const ObservedNode& node);

struct ProjectedRoot {
  SnapshotNode root;
  bool complete = false;
  std::size_t node_count = 0;
};
AdapterResult<ProjectedRoot> project_single_root(ObservedTree& tree);

// The adapter's answer when one element's live evidence could not be read completely.
AdapterError live_evidence_incomplete_error();

}  // namespace tendril
