#pragma once
// The engine's own reads of the live tree: one observation that switches a web renderer's
// accessibility on when the adapter says it must, the re-read of one resolved element that
// checks it still carries its saved identity, and the live element record made of one observed
// node.
//
// A thread that holds the desktop interaction lease hands it to every observation it makes:
// the process-wide lease flag is not re-entrant, so taking the lease again on that thread
// would wait on itself until the deadline.

#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/session/interaction_lease.hpp"

namespace tendril {

// A live element has the shape of a saved entry, so identity, proof and hydration treat both
// alike.
using LiveElement = RefEntry;

// How long an activation may hold a lease it takes itself.
inline constexpr std::uint64_t kActivationLeaseMs = 5'000;

// observe_target; when the adapter answers that the renderer's accessibility must first be
// switched on, switches it on once (through `held`, or a lease of its own taken and released
// around the activation) and retries with back-off until the observation's deadline, which the
// activation's time moves later, never past the thread's ambient deadline.
AdapterResult<RawObservation> observe_with_renderer_activation(const PlatformAdapter& adapter,
                                                               const ObservationRequest& target,
                                                               TreeLimits limits,
                                                               const InteractionLease* held);

// Re-reads the resolved element alone (depth 0) and checks it against the saved entry's
// identity: STALE_REF when it no longer matches, TIMEOUT when the live evidence cannot decide.
AdapterResult<void> verify_live_identity(const PlatformAdapter& adapter,
                                         const ElementTarget& resolved, Deadline d,
                                         const InteractionLease* held);

// One observed node as a live element, with the source's process and names. With
// `wanted_identifier` (an identifier value the locator asks for) the node's identifier of that
// value is chosen, the preferred one first; otherwise the preferred one.
LiveElement materialize_live_element(const ObservedNode& node, const ObservationSource& source,
                                     std::optional<std::string_view> wanted_identifier);

// The re-identification found no element with the saved identity (complete, not retryable).
AdapterError saved_ref_absent_error(std::string_view role);
// The live evidence could not decide the candidate's identity (retryable).
AdapterError identity_unknown_error(std::string_view role);

}  // namespace tendril
