#pragma once
// The errors the accessibility reads end in, and the way the adapter extends an error's details.

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/desktop/faces/accessibility.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril::macos {

// Adds entries to an error's details: absent details become an object, an object is extended,
// any other value moves under "error_details".
AdapterError add_details(AdapterError e, const nlohmann::json& extra);

// A failure after the input was sent: delivered but unverified, and unsafe to repeat.
AdapterError delivered_unverified(AdapterError e);
// The same for an error that says less: one already uncertain or delivered keeps its word.
AdapterError at_least_unverified(AdapterError e);

AdapterError locator_api_disabled_error(std::string_view phase);
// The code of a failed read: an invalid element is a stale reference, an application that
// cannot complete a time-out, a disabled interface a refused permission, anything else a
// failed action.
ErrorCode read_failure_code(pelto::desktop::AxError code);
// "Could not <verb> through accessibility", coded by the read failure code.
AdapterError ax_read_error(std::string_view verb, pelto::desktop::AxError code);
// A semantic read of an observation that did not complete (retryable), or PERM_DENIED when the
// accessibility interface was turned off under it.
AdapterError observation_read_error(pelto::desktop::AxError code, std::string_view phase);
AdapterError locator_budget_exhausted_error();
// A failure whose details name kAXErrorInvalidUIElement.
bool is_invalid_element_error(const AdapterError& e);
// "Accessibility surface read failed for <attribute>", coded by the read failure code; retryable
// exactly when the application could not complete.
AdapterError surface_read_error(std::string_view attribute, pelto::desktop::AxError code);

}  // namespace tendril::macos
