#pragma once
// One act-on-reference command: its overall deadline, an optional read-only wait until the
// saved element is actionable, the dispatch's preparation (the pre-action screenshot, the agent
// cursor's lock and pre-presentation, the desktop interaction lease, the input route and the
// focus it needs), one attempt, retries of attempts refused before anything was delivered, and
// the evidence a final error gets (wait counts, the last refusal, the target process's state).

#include <cstdint>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/ref_action/ref_support.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/session/interaction_lease.hpp"
#include "tendril/core/trace/artifacts.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

// The deadline of a request that does not wait.
inline constexpr std::uint64_t kSingleAttemptTimeoutMs = 5'000;
// A read-only resolve while waiting takes at most this.
inline constexpr std::uint64_t kWaitResolveBudgetMs = 4'000;
// Pauses between polls: while the element still moves, and otherwise.
inline constexpr std::uint64_t kStabilityPollMs = 16;
inline constexpr std::uint64_t kPollIntervalMs = 100;
// The pre-action screenshot takes at most this and leaves the dispatch its floor.
inline constexpr std::uint64_t kPreShotBudgetMs = 1'000;
inline constexpr std::uint64_t kDispatchFloorMs = 100;

inline constexpr std::string_view kExitedProcessSuggestion =
    "The target process exited. Run 'list-apps' to see whether the application runs again, "
    "launch it if it does not, then take a new snapshot";

// A successful command: the attempt's report with its "auto_wait" details, and the interaction
// lease still held, which the caller releases once the report is written.
struct RefActionSuccess {
  OperationReport report;
  InteractionLease lease;
  Deadline deadline;
  Instant lease_taken;
  ScreenshotOutcome pre_shot;
};

// Whether a preflight refusal ends the wait so that the attempt meets the blocker: an enabled
// element not yet visible, for an action the attempt first scrolls into view, or a pointer
// target that something covers. Focus, press and the other keyboard actions keep waiting.
bool preflight_refusal_ends_wait(const RefActionRequest& request, const AdapterError& refusal);

AdapterResult<RefActionSuccess> ref_action_auto_wait(const PlatformAdapter& adapter,
                                                     const RefEntry& entry, std::string_view ref,
                                                     const CommandContext& context,
                                                     const RefActionRequest& request);

}  // namespace tendril
