#pragma once
// One accessibility observation as the engine reasons about it: the adapter's raw nodes
// flattened into index-addressed nodes in native document order, with per-node
// completeness and logical depth, and the projection back into snapshot nodes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tendril/core/adapter/observation_records.hpp"
#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/node_evidence.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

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

}  // namespace tendril
