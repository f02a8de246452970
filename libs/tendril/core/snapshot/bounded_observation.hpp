#pragma once
// One snapshot's read of its target. An element without an element token can later be found
// only by its identity, and that identity is unique only in a tree read whole, so without tokens
// the target is first read whole on three quarters of the time left; the bounded read the caller
// asked for follows when that fails, and a partial read that leaves token-less interactive
// elements is marked identity_unproven with the reason.

#include <expected>
#include <string>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/snapshot/snapshot_result.hpp"
#include "tendril/core/system/target_lookup.hpp"

namespace tendril {

// One read of a target with the platform's own complete flag, and whether it was read whole
// (complete, and every node read with the children it declares).
struct SnapshotRead {
  ObservedTree tree;
  bool complete = false;
  bool whole = false;
};

// The first candidate that can be read, read, projected and given references (no snapshot id
// yet). A candidate whose element is not found gives way to the next.
AdapterResult<SnapshotResult> observe_bounded_target(const PlatformAdapter& adapter,
                                                     const SnapshotOptions& options,
                                                     const std::vector<LookupTarget>& candidates,
                                                     Deadline d);

// The whole target under the whole-read settings, or why it could not be read whole.
std::expected<SnapshotRead, std::string> read_whole_window(const PlatformAdapter& adapter,
                                                           const WindowRecord& window,
                                                           const SnapshotOptions& options,
                                                           Deadline d);
std::expected<SnapshotRead, std::string> read_whole_application(const PlatformAdapter& adapter,
                                                                const AppRecord& app,
                                                                const SnapshotOptions& options,
                                                                Deadline d);

// Whether a partial read holds a token-less node that is interactive or anchors a part that was
// cut short, so that only a whole read could identify it.
bool needs_whole_read(const SnapshotRead& read);

}  // namespace tendril
