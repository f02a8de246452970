#pragma once
// The locator command: finds the elements a query describes in the live tree of one application
// or window, looked up as a snapshot's target is, and answers the evaluation as JSON.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/resolution.hpp"
#include "tendril/core/snapshot/snapshot_result.hpp"

namespace tendril {

// Runs on the caller's thread under one deadline of `timeout_ms` (the options' own deadline is
// replaced by it); the first candidate of the lookup is the scope.
AdapterResult<LocatorEvaluation> resolve_locator_command(const PlatformAdapter& adapter,
                                                         const LocatorQuery& query,
                                                         const SnapshotTarget& target,
                                                         LocatorOptions options,
                                                         std::uint64_t timeout_ms);

// A lookup's target as the root of a resolution: a window, or an application (an
// application-level record too) under `surface`.
LocatorScope locator_scope_of(const LookupTarget& target, SurfaceKind surface);

nlohmann::json locator_evaluation_json(const LocatorEvaluation& evaluation);

}  // namespace tendril
