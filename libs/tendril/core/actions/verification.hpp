#pragma once
// The evidence around one dispatched action: whether the element's state afterwards shows the
// action's effect, the value comparison the platform's value writes share, the error that
// reports a failed verification with what was done, the mark of an error that followed a
// preparatory scroll, and the trace events of a reference's resolution.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

enum class Postcondition : std::uint8_t { Met, NotMet, CannotTell };

// Whether `after` shows the effect of `action` (`before` is the state read before the
// dispatch; `expected_text` the value a type action should leave).
Postcondition postcondition_met(const Action& action, const std::optional<ElementState>& before,
                                const std::optional<std::string_view>& expected_text,
                                const ElementState& after);
// Checked or not; nothing when the states say "indeterminate".
std::optional<bool> checked_state(const ElementState& state);
// Equal bytes, equal after line endings are made "\n", and for the incrementor, scroll bar,
// slider and handle roles equal as 128-bit integers or as doubles below 2^53.
bool value_matches_expected(std::string_view role, std::string_view expected,
                            const std::optional<std::string_view>& actual);

// The failure with "kind" "post_action_verification", the report of what was done as
// "after_action" and the state after as "post_state"; delivered but unverified unless the
// report says nothing was delivered.
AdapterError post_action_verification_error(const OperationReport& report,
                                            const std::optional<ElementState>& after,
                                            AdapterError failure);
// Not delivered (when nothing said otherwise), and "preparatory_scroll" in object details.
AdapterError mark_preparatory_scroll(AdapterError error);

// "ref.resolve.ok" and "ref.resolve.error"; a recording failure is dropped.
void trace_ref_resolve_ok(const CommandContext& context, std::string_view ref);
void trace_ref_resolve_error(const CommandContext& context, std::string_view ref,
                             const AdapterError& error);

}  // namespace tendril
