#pragma once
// Accessibility writes the action chains share: whether an attribute is settable, a string
// write, and an AXValue write in the type the control already holds (a number or a boolean is
// refused before the write when the text does not name one).

#include <cstddef>
#include <optional>
#include <string_view>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

// "Accessibility read failed for <attribute>", coded by the AXError, nothing delivered.
AdapterError ax_read_failure(std::string_view attribute, dt::AxError err);
// The number of Unicode scalar values of a UTF-8 text: what an error reports of a caller's
// text in its place.
std::size_t requested_chars(std::string_view text);
// A finite decimal number, with an optional "+".
std::optional<double> parse_finite_number(std::string_view text);

AdapterResult<bool> is_ax_attribute_settable(dt::Accessibility& ax, const dt::AxRef& e,
                                             std::string_view attribute, const Deadline& deadline);
AdapterResult<void> set_ax_string_value(dt::Accessibility& ax, const dt::AxRef& e,
                                        std::string_view attribute, std::string_view text,
                                        const Deadline& deadline);
AdapterResult<void> write_ax_value(dt::Accessibility& ax, const dt::AxRef& e, std::string_view text,
                                   const Deadline& deadline);

}  // namespace tendril::macos
