#pragma once
// What a snapshot is asked for and what it returns.

#include <cstddef>
#include <optional>
#include <string>

#include "tendril/core/model/records.hpp"
#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/system/target_lookup.hpp"

namespace tendril {

// The target arguments: an application name, a window id ("w-<number>"), or neither.
struct SnapshotTarget {
  std::optional<std::string> app_name;
  std::optional<std::string> window_id;
};

struct SnapshotResult {
  // Every reference in it is snapshot-qualified once the references are saved.
  SnapshotNode tree;
  // The observed window, or the application read at application level.
  LookupTarget target;
  std::optional<std::string> snapshot_id;
  // Why the tree holds elements that only a whole read could have identified.
  std::optional<std::string> identity_unproven;
  RefMap refs;
  std::size_t nodes_observed = 0;
  // Whether the platform reported the read as complete.
  bool complete = false;
};

}  // namespace tendril
