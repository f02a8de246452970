#pragma once
// A locator query answered over one observed tree without touching the platform again: every
// node against every clause in three-valued logic (evidence that was not read never gives a
// false yes or no), the matches selected, each described with its live element, ancestry and
// identity proof, and whether the answer is complete and settled enough to act on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/locator/locator_query.hpp"
#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/refs/ref_map.hpp"

namespace tendril {

// 0 match, 1 no match, 2 unknown.
using Cell = std::uint8_t;
inline constexpr Cell kMatch = 0;
inline constexpr Cell kNoMatch = 1;
inline constexpr Cell kUnknown = 2;

// One clause as evaluated: the role canonical, the texts normalised, and the positions of its
// has and has_not clauses in the flattened list.
struct CompiledClause {
  std::optional<std::string> role, name, description, value, text, identifier;
  std::vector<StateRequirement> states;
  std::optional<std::uint32_t> has, has_not;
  bool exact = false;
};

// Post-order (has, then has_not, then the clause): the root clause is the last.
std::vector<CompiledClause> flatten_query_clauses(const LocatorQuery& query);

struct LocatorMatch {
  LiveElement element;  // unique_at_capture set by the identity proof
  bool interactive = false;
  std::optional<Rect> bounds;
  std::string role;  // "unknown" when not read
  std::string name;
  std::vector<std::string> path;  // "role:name" per ancestor, root first
  std::optional<std::string> ref_id;
  std::optional<std::string> value;
  std::vector<std::string> states;
  std::uint32_t node_index = 0;
  bool evidence_complete = false;
};

struct LocatorEvaluation {
  std::vector<LocatorMatch> matches;
  std::vector<std::string> observed_roles;  // only when nothing matched
  std::uint32_t match_count = 0;
  bool complete = false;
  bool settled = false;
  bool truncated = false;
  QueryStats query_stats;
  std::optional<RefMap> materialized;  // the refs of evidence mode 2 or of hydration
};

struct EvaluatedTree {
  LocatorEvaluation evaluation;
  ObservedTree tree;  // its statistics taken over by the evaluation
};

// Evidence mode 1 is the resolver's (Hydrate): here it only describes the selected matches.
AdapterResult<EvaluatedTree> evaluate_locator(ObservedTree tree, const LocatorQuery& query,
                                              const LocatorOptions& options);

// Mode 2: the interactive nodes among `nodes` (every node without it) entered into `map` in
// node order, each node taking its ref id; answers whether every visited node's actions were
// known.
AdapterResult<bool> materialize_locator_match(ObservedTree& tree, const LocatorQuery& query,
                                              const std::vector<std::uint32_t>* nodes, RefMap& map);

// Two-valued: a snapshot tree's fields are all known.
bool snapshot_node_matches(const LocatorQuery& query, const SnapshotNode& node);
bool snapshot_descendant_matches(const LocatorQuery& query,
                                 const std::vector<SnapshotNode>& children);

}  // namespace tendril
