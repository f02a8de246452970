#pragma once
// Hydration of the selected matches: each re-read on its own under every kind of evidence and
// confirmed to be the same element that still answers the query before it is handed back, with
// a ref when it is interactive.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/evaluation.hpp"
#include "tendril/core/locator/locator_query.hpp"

namespace tendril {

// Every selected match of `evaluation` hydrated in order within `deadline`; the re-reads'
// statistics are merged into the evaluation's. A failure leaves no partial result behind.
AdapterResult<void> hydrate_selected_matches(const PlatformAdapter& adapter,
                                             const LocatorQuery& query,
                                             const LocatorOptions& options,
                                             const Deadline& deadline,
                                             LocatorEvaluation& evaluation);

// The match takes the hydrated element with its role, name, value and states; an interactive
// match is entered into `map` and takes its ref id.
AdapterResult<void> update_hydrated_match(LocatorMatch& match, LiveElement hydrated,
                                          std::optional<std::string> name,
                                          std::optional<std::string> value, RefMap& map);

// Whether a failed hydration may be tried once more on a fresh observation.
bool hydration_retryable(const AdapterError& error);

}  // namespace tendril
