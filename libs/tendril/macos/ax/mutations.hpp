#pragma once
// Writes and actions over the call layer, under the write time-out, and how their answers
// become outcomes: done, unsupported, or an error that says whether the change may already
// have happened (delivery uncertain) or certainly did not (not delivered).

#include <string_view>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// A write or an action's answer as the outcome the caller reports.
enum class Mutation { Done, ActionUnsupported, AttributeUnsupported };
// `subject` is the attribute or action, `operation` the call ("AXUIElementSetAttributeValue",
// "AXUIElementPerformAction").
AdapterResult<Mutation> map_ax_mutation_error(std::string_view subject, std::string_view operation,
                                              dt::AxError err);
// Performed (true), not supported (false), or the error; an action that answers as an
// unsupported attribute did something unknown.
AdapterResult<bool> map_ax_action_error(std::string_view action, dt::AxError err);
// Succeeds when the caller saw the effect; otherwise ACTION_FAILED, delivery uncertain.
AdapterResult<void> uncertain_mutation_error(std::string_view subject, dt::AxError err,
                                             bool effect_observed);

enum class Advertised { Yes, No, Undetermined };
// Whether the element lists the action (compared byte for byte); a list that could not be
// read leaves it undetermined.
Advertised element_advertises_action(dt::Accessibility& ax, const dt::AxRef& e,
                                     std::string_view action, const Deadline& deadline);
// Performs the action unless the element says it has no such action: performed (true), not
// performed or not supported (false), or the error. An action performed as the deadline
// passed is TIMEOUT, delivered but unverified.
AdapterResult<bool> perform_advertised_ax_action(dt::Accessibility& ax, const dt::AxRef& e,
                                                 std::string_view action, const Deadline& deadline);
// Written (true), not supported (false), or the error, as for actions.
AdapterResult<bool> set_ax_bool_attribute(dt::Accessibility& ax, const dt::AxRef& e,
                                          std::string_view name, bool value,
                                          const Deadline& deadline);
// AXValue, after the element is armed for a read.
AdapterResult<bool> set_ax_value_bool(dt::Accessibility& ax, const dt::AxRef& e, bool value,
                                      const Deadline& deadline);

}  // namespace tendril::macos
