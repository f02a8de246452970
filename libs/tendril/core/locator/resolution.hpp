#pragma once
// The live locator's resolution: the scope observed under bounded limits with only the evidence
// the query needs, the query evaluated over the tree, and the answer taken when it is settled,
// retried every 10 ms while the tree is still changing, or refused when a budget or the
// evidence ran out, all within the options' deadline.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/locator/evaluation.hpp"
#include "tendril/core/locator/locator_query.hpp"

namespace tendril {

// Runs on the caller's thread and blocks it until settled, refused or past the deadline.
AdapterResult<LocatorEvaluation> resolve_locator(const PlatformAdapter& adapter,
                                                 const LocatorQuery& query,
                                                 const LocatorScope& scope,
                                                 const LocatorOptions& options);

// TIMEOUT: the tree kept changing, or could not be read, until the deadline.
AdapterError locator_unstable_error(const Deadline& deadline, const QueryStats& accumulated,
                                    const nlohmann::json& last_incomplete);

}  // namespace tendril
