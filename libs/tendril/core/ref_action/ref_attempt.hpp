#pragma once
// One attempt of an act-on-reference command, made while the act-on-reference loop holds the
// desktop interaction lease: the saved element is found again strictly, judged actionable
// (scrolled into view first when only its visibility is missing), the dispatch is announced in
// the session trace, the agent cursor is shown at the target, the action goes out through the
// adapter, its effect is read back from the element's state, and a surface it opened is
// listed. A failure says whether anything reached the application, so the loop knows whether
// another attempt is safe.

#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/session/interaction_lease.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

// Verification reads the state every this often...
inline constexpr std::uint64_t kVerificationPollMs = 50;
// ...within this window (a type action the platform verified keyboard by keyboard reads on
// while the value still changes).
inline constexpr std::uint64_t kVerificationWindowMs = 400;
// How long the focus probe before typing may take.
inline constexpr std::uint64_t kFocusProbeMs = 150;
// A cursor already shown this close to the target is not shown again.
inline constexpr double kPresentedCursorTolerance = 1.5;

// Where the loop already showed the agent cursor on this thread before the attempt; the
// attempt reads and clears it.
std::optional<Point>& presented_cursor_point();

// One attempt on the saved entry. Every adapter call and every strict resolution uses the held
// `lease` (its deadline; a renderer activation on the way goes through it instead of taking
// the lease again); `overall` is the command's deadline, which the cursor presentation reads.
AdapterResult<OperationReport> run_ref_action(const PlatformAdapter& adapter, const RefEntry& entry,
                                              std::string_view ref, const CommandContext& context,
                                              const Deadline& overall, RefActionRequest request,
                                              const InteractionLease& lease);

}  // namespace tendril
