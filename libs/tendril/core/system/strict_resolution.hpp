#pragma once
// Turning a saved reference back into a live element, only when the element can be shown to be
// the one that was saved: its application, its window, then exactly one element of a fresh,
// bounded reading of that window must match the saved evidence. Otherwise the error says why
// (the element is gone, two elements are now identical, the evidence cannot be read, the
// reference was never unique), so that callers can choose between retrying, waiting and a new
// snapshot. Nothing is retried here.

#include <string>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/observed_tree.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/session/interaction_lease.hpp"

namespace tendril {

// The live element of a saved entry. An entry with an element token is handed to the platform's
// token resolution alone; any other must have been proven unique when it was captured.
// `lease` is the desktop interaction lease the caller already holds, if any.
AdapterResult<NativeHandle> resolve_ref_entry(const PlatformAdapter& adapter, const RefEntry& entry,
                                              Deadline d, const InteractionLease* lease = nullptr);

// The bounds of resolution's own read of the entry's source: every evidence switch, the default
// budgets, the entry's surface and renderer switch, depth 50.
TreeLimits resolution_limits(const RefEntry& entry, Deadline d);

// One reading of the located source (a window, or an application-level record): the
// application's surface for the menu and menu-bar surfaces, the window otherwise.
AdapterResult<ObservedTree> observe_ref_source(const PlatformAdapter& adapter,
                                               const TreeLimits& limits,
                                               const WindowRecord& located,
                                               const InteractionLease* lease);

// AMBIGUOUS_TARGET with the message and the refresh hint (not delivered).
AdapterError ambiguous_target_error(std::string message);

// The same error with its details marked "deadline_elapsed": details that are not an object
// move under "evidence".
AdapterError deadline_elapsed_error(AdapterError error);

}  // namespace tendril
