#pragma once
// The bounds of one tree observation, checked by one gate before any adapter sees them.

#include <cstdint>
#include <optional>

#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// What an observation reads of each node, in the switches' fixed order: role, name,
// description, value, typed identifiers, states, and the two further kinds of evidence the
// locator asks for: the bounds when it hydrates a match, the actions when it gives refs to
// the interactive nodes.
struct EvidenceSwitches {
  bool role = true;
  bool name = true;
  bool description = true;
  bool value = true;
  bool identifiers = true;
  bool states = true;
  bool bounds = true;
  bool actions = true;
  bool operator==(const EvidenceSwitches&) const = default;
};
inline constexpr EvidenceSwitches kAllEvidence{};

inline constexpr std::uint64_t kMaxTreeNodes = 50'000;
inline constexpr std::uint64_t kMaxTreeEdges = 100'000;
inline constexpr std::uint64_t kMaxChildrenPerNode = 4'096;
inline constexpr std::uint64_t kMaxFieldBytes = 65'536;
inline constexpr std::uint64_t kMaxTextBytes = 8'388'608;
inline constexpr std::uint8_t kMaxRawDepth = 50;

struct TreeLimits {
  std::optional<Deadline> deadline;
  EvidenceSwitches root_evidence = kAllEvidence;
  EvidenceSwitches descendant_evidence = kAllEvidence;
  std::uint64_t max_nodes = kMaxTreeNodes;
  std::uint64_t max_edges = kMaxTreeEdges;
  std::uint64_t max_children_per_node = kMaxChildrenPerNode;
  std::uint64_t max_field_bytes = kMaxFieldBytes;
  std::uint64_t max_text_bytes = kMaxTextBytes;
  bool skeleton = false;
  bool renderer_accessibility_forced = false;
  bool reserved = false;
  SurfaceKind surface = SurfaceKind::Window;
  std::uint8_t max_raw_depth = kMaxRawDepth;
  std::uint8_t max_depth = kMaxRawDepth;
};

// Every evidence switch on, the default budgets and depth 50: a read of a whole target.
TreeLimits whole_tree_limits(Deadline deadline, SurfaceKind surface,
                             bool renderer_accessibility_forced);

EvidenceSwitches merge_tree_options(const EvidenceSwitches& a, const EvidenceSwitches& b);
AdapterResult<void> validate_limit(std::string_view name, std::uint64_t value,
                                   std::uint64_t maximum);
// INVALID_ARGS for the first bound that does not hold; the limits unchanged otherwise.
AdapterResult<TreeLimits> validate_tree_limits(const TreeLimits& limits);

}  // namespace tendril
