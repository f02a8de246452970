#pragma once
// Tree observation: one bounded read of a target's tree (observe_target), and the snapshot of a
// window with every evidence switch on (observe_tree).

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<RawObservation> observe_target(const Platform& p, const ObservationRequest& request,
                                             const TreeLimits& limits);
AdapterResult<ObservedSnapshot> observe_tree(const Platform& p, const WindowRecord& window,
                                             const SnapshotOptions& options, Deadline d);

}  // namespace tendril::macos
