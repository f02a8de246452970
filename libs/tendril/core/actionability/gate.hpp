#pragma once
// What the act-on-reference loop and attempt do with a verdict: the traced evaluation, its
// three forms (the loop's preflight, and the passes before and after the bounds-stability
// window), the window itself, the one kind of refusal that is let through (a click gesture on
// an open native menu item, whose frame the platform does not report), and the error a refusal
// becomes, with a hint chosen from the checks that failed.

#include <string_view>

#include "tendril/core/actionability/checks.hpp"
#include "tendril/core/actionability/live_confirmation.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

// Between reads of the element's frame in the stability window.
inline constexpr std::uint64_t kStabilityReadIntervalMs = 17;
// A window completes with a run of three frames within 0.5 of each other spanning this.
inline constexpr std::uint64_t kStabilitySpanMs = 34;

// What an attempt evaluates under: its trace, the reference text events name, the target.
struct ActionabilityAttempt {
  const CommandContext& context;
  std::string_view ref;
  ActionabilityTarget target;
};

using ActionabilityForm = AdapterResult<ActionabilityVerdict> (*)(const ActionabilityTarget&,
                                                                  const RefActionRequest&,
                                                                  const BoundsStabilitySample&);

// The loop's read-only check: a refusal becomes its error, unless it is a native-menu gesture.
AdapterResult<ActionabilityVerdict> actionability_preflight(const ActionabilityTarget& target,
                                                            const RefActionRequest& request,
                                                            const BoundsStabilitySample& sample);
// As the preflight; a refusal blocked only by "stable" is returned too, for the window.
AdapterResult<ActionabilityVerdict> actionability_first_pass(const ActionabilityTarget& target,
                                                             const RefActionRequest& request,
                                                             const BoundsStabilitySample& sample);
// After the window: every refusal is an error.
AdapterResult<ActionabilityVerdict> actionability_second_pass(const ActionabilityTarget& target,
                                                              const RefActionRequest& request,
                                                              const BoundsStabilitySample& sample);

// One evaluation between "actionability.check.start" and "actionability.check.ok" or
// "actionability.check.error"; under strict tracing a failed start or ok record is the result.
AdapterResult<ActionabilityVerdict> check_actionability_traced(const ActionabilityAttempt& attempt,
                                                               const RefActionRequest& request,
                                                               const BoundsStabilitySample& sample,
                                                               ActionabilityForm form);

// The first pass, then, for a refusal blocked only by "stable", frames read every 17 ms until
// three within 0.5 of each other span 34 ms, then the second pass. A deadline reached meanwhile
// is TIMEOUT, not delivered.
AdapterResult<ActionabilityVerdict> await_stable_actionability(const ActionabilityAttempt& attempt,
                                                               const RefActionRequest& request);

// A waiting, physically permitted click gesture other than a plain click (route 2) on an
// element of an open native menu, canonically neither hidden nor offscreen and without usable
// bounds, refused by nothing but "stable" or "visible" entries without an opcode.
bool accepts_native_menu_gesture(const LiveEvidence& live, const RefActionRequest& request,
                                 const ActionabilityVerdict& verdict);
// The verdict when it is actionable; else the refusal as an error naming every blocking check.
AdapterResult<ActionabilityVerdict> actionability_result(const LiveEvidence& live,
                                                         const RefActionRequest& request,
                                                         ActionabilityVerdict verdict);
// The first blocking entry is "stable" and none after it blocks.
bool blocked_only_by_stability(const std::vector<CheckResult>& checks);
// The refusal's details list the check as failed.
bool actionability_check_failed(const AdapterError& error, std::string_view check);

}  // namespace tendril
