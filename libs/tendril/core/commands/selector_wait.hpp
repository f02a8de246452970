#pragma once
// Waiting after an action until a selector ("role:text") shows up or goes away: the selector's
// syntax, polls at most 100 ms apart with the locator's cheap check, a full observation only on
// a match (saved as a snapshot) or once near the end for the timeout report, and how a wait's
// outcome joins the report of the action that triggered it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/commands/selector.hpp"
#include "tendril/core/locator/locator_query.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/snapshot/snapshot_result.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

inline constexpr std::uint8_t kSelectorSnapshotDepth = 10;

// The options of a wait's full observations: no bounds, nothing dropped or flattened, depth 10.
SnapshotOptions selector_snapshot_options();

struct SelectorWaitRequest {
  std::string selector;
  std::optional<std::string> app_name;
  // The owner window; also the window whose missing accessibility element counts as transient.
  std::optional<std::string> window_id;
  std::uint64_t timeout_ms = 0;
  bool expect_absent = false;
  SnapshotOptions options = selector_snapshot_options();
};

// Checks the context's post-action wait (its selector and timeout) before a command acts.
AdapterResult<void> prepare_post_action_wait(const CommandContext& context);

// Presence: the matching owner's snapshot JSON with "matched_selector" and "elapsed_ms";
// absence: {"elapsed_ms", "gone", "matched_selector", "target_absent"}. With an entry the
// entry's owner is watched, else the application and window the request names (the focused
// application when it names neither).
AdapterResult<nlohmann::json> wait_for_selector(const SelectorWaitRequest& request,
                                                const RefEntry* entry,
                                                const PlatformAdapter& adapter,
                                                const CommandContext& context);

// The report alone without a post-action wait in the context; else the wait's outcome on the
// named owner joined with the report.
AdapterResult<nlohmann::json> apply_post_action_wait(nlohmann::json report,
                                                     const std::optional<std::string>& app_name,
                                                     const std::optional<std::string>& window_id,
                                                     const PlatformAdapter& adapter,
                                                     const CommandContext& context);

// A success object gets the report under "after_action"; an error carries it in its details
// and takes its delivery from the report.
AdapterResult<nlohmann::json> merge_wait_outcome(nlohmann::json report,
                                                 AdapterResult<nlohmann::json> outcome);
AdapterError error_with_after_action(AdapterError error, nlohmann::json report);
// not_delivered and delivered_verified as the report says; anything else delivered_unverified.
DispatchDisposition report_delivery(const nlohmann::json& report);

// The candidates a wait observes: the request's lookup, or the entry's owner (none when gone).
AdapterResult<std::vector<LookupTarget>> wait_targets(const PlatformAdapter& adapter,
                                                      const SelectorWaitRequest& request,
                                                      const RefEntry* entry, Deadline d);
// One full bounded observation of the wait's candidates.
AdapterResult<SnapshotResult> observe_wait_target(const PlatformAdapter& adapter,
                                                  const SelectorWaitRequest& request,
                                                  const RefEntry* entry, Deadline d);
bool tree_has_match(const SnapshotNode& node, const LocatorQuery& query);
// APP_UNRESPONSIVE for "Ref owner", retryable, with the process state.
AdapterError ref_owner_unavailable_error(ProcessState state);

}  // namespace tendril
