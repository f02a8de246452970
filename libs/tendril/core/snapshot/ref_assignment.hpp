#pragma once
// The tree a snapshot returns and the references it gives: the observation projected no deeper
// than the requested depth, the nodes that must carry a reference although they are not
// interactive (anchors above a part of the tree that was cut short), the entries saved for each
// reference, and the hints that tell a splitter's panes apart.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tendril/core/locator/identity_index.hpp"
#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

// Child positions from the projected root down to a node.
using IndexPath = std::vector<std::uint64_t>;
// Hashed as a sequence of integers, seeded once per process.
struct IndexPathHash {
  std::size_t operator()(const IndexPath& path) const;
};
using AnchorPaths = std::unordered_set<IndexPath, IndexPathHash>;
// Whether a node would receive a reference that later reads can start from.
using RefPredicate = std::function<bool(const SnapshotNode&, const IndexPath&)>;

// What every reference of one snapshot records about where it was captured.
struct SourceIdentity {
  std::optional<std::string> app_name;
  std::optional<std::string> window_id;
  // Present and empty for an application-level capture without a window.
  std::optional<std::string> window_title;
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance;
  std::optional<std::uint64_t> window_bounds_hash;
  SurfaceKind surface = SurfaceKind::Window;
};

// The bytes refmap.json would take so far. Once a reference would carry the file past its
// limit, no later node of the snapshot gets one: the references stay the tree's first ones in
// document order, and the snapshot says it is not complete.
struct RefFileBudget {
  std::size_t bytes = kRefMapFrameBytes;
  bool exhausted = false;
};

struct ProjectionContext {
  bool include_bounds = true;
  bool drop_plain_leaves = false;
  bool flatten_groups = false;
  bool renderer_flag = false;
  SourceIdentity source;
  // The observation the tree was projected from and its identity index; without them the
  // observation offers no identity lookups and nothing is proven unique.
  const ObservedTree* tree = nullptr;
  IdentityIndex* index = nullptr;
  // Without one the map's size is left to its write.
  RefFileBudget* file_budget = nullptr;
};

// The subtree at `root`, copied; a node whose first child lies deeper than `requested_depth`
// keeps no children and is marked truncated with its child count.
AdapterResult<SnapshotNode> project_to_depth(const ObservedTree& tree, std::uint32_t root,
                                             std::uint8_t requested_depth);

// Every splitter with two panes or more hints "column i of n" on each, "column i" when the
// splitter was cut short.
void label_splitter_panes(SnapshotNode& node);

// Fills `anchors` with the paths of nodes that must carry a reference so that the truncated
// part below them can be read later; answers whether the subtree still needs an anchor above.
bool mark_anchor_paths(const SnapshotNode& node, IndexPath& path, AnchorPaths& anchors,
                       const RefPredicate& accepts);

// A snapshot's reference predicate: an element token, or an identity proven unique.
bool snapshot_ref_predicate(const ProjectionContext& context, const SnapshotNode& node,
                            const IndexPath& path);
// The node at `path` is the one node of the observation with the entry's identity.
bool identity_unique_in_observation(const ProjectionContext& context, const RefEntry& entry,
                                    const IndexPath& path);

// Gives references to the interactive nodes and the anchors, below `node` included, shaping
// the children as the options say.
AdapterResult<void> assign_refs(SnapshotNode& node, RefMap& map, const ProjectionContext& context,
                                IndexPath& path, const AnchorPaths& anchors);

// The saved evidence of one node; a secure field never keeps its value.
RefEntry build_ref_entry(const SnapshotNode& node, const ProjectionContext& context,
                         const IndexPath& path);
// The new reference id, nothing for an entry that cannot be a reference or no longer fits the
// budget, or the map's error.
AdapterResult<std::optional<std::string>> allocate_node_ref(RefEntry entry, RefMap& map,
                                                            RefFileBudget* budget = nullptr);

}  // namespace tendril
