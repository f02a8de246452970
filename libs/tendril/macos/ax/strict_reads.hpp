#pragma once
// Strict reads: re-finding a saved element, hit-testing and measuring must not take a passing
// accessibility failure for an answer. A strict read has three outcomes (a value, absent, or a
// failure), and an answer that arrives at or after the locator deadline is a time-out even
// when it is good.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/model/records.hpp"
#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// A value, nothing (the element does not expose it), or the failure.
template <class T>
using StrictRead = AdapterResult<std::optional<T>>;

// APP_UNRESPONSIVE "Strict element resolution could not read <attribute>: <reason>", retryable.
AdapterError strict_read_error(std::string_view attribute, std::string_view reason,
                               dt::AxError code);
// Present (true), absent (false: kAXErrorNoValue, kAXErrorAttributeUnsupported), or the failure;
// every other code, kAXErrorNotImplemented and kAXErrorFailure included, is a failure.
AdapterResult<bool> classify_strict_ax_result(dt::AxError code, std::string_view attribute);

// The element an attribute names, retained for the caller.
StrictRead<dt::AxRef> read_element_attribute_strict(dt::Accessibility& ax, const dt::AxRef& e,
                                                    std::string_view attribute, Instant until);
// The element's position and size; a rectangle that breaks the rectangle rule is absent.
StrictRead<Rect> read_element_frame_strict(dt::Accessibility& ax, const dt::AxRef& e,
                                           Instant until);
// "AXTitle" within the caller's text budget; a title the budget cuts is a failure, never a
// shortened title.
StrictRead<std::string> read_title_strict(dt::Accessibility& ax, const dt::AxRef& e, Instant until,
                                          NodeReadBudget& budget);
// The application's "AXFocusedUIElement".
StrictRead<dt::AxRef> read_focused_ui_element(dt::Accessibility& ax, pid_t pid, Instant until);

// The roles whose frame clips what lies inside them.
bool is_clipping_role(std::string_view role);

}  // namespace tendril::macos
