#pragma once
// Typed attribute reads over the call layer: each arms the read time-out, copies one attribute
// and answers a value of the asked type, absent (the absent codes, or no value), or a read
// failure code; a value of another type is AX_READ_WRONG_TYPE. Texts are bounded: a fresh
// default budget for a single read, or the observation's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

AxReadResult<bool> read_ax_bool_by_name(dt::Accessibility& ax, const dt::AxRef& e,
                                        std::string_view name, const Deadline& deadline);
// A boolean that confirms focus: absent reads as false; a failure is "Could not verify focus
// through accessibility", and so is any answer that arrives after the deadline.
AdapterResult<bool> read_ax_bool_attribute(dt::Accessibility& ax, const dt::AxRef& e,
                                           std::string_view name, const Deadline& deadline);
// The element an attribute names, retained for the caller.
AxReadResult<dt::AxRef> read_element_attribute(dt::Accessibility& ax, const dt::AxRef& e,
                                               std::string_view name, const Deadline& deadline);
// A whole text: one cut by the default budget is AX_READ_OVER_LIMIT.
AxReadResult<std::string> read_ax_string_attribute(dt::Accessibility& ax, const dt::AxRef& e,
                                                   std::string_view name, const Deadline& deadline);
// Up to `max_count` elements of an array attribute from its start; an entry that is not an
// element makes the whole read AX_READ_WRONG_TYPE.
AxReadResult<std::vector<dt::AxRef>> read_ax_element_array(dt::Accessibility& ax,
                                                           const dt::AxRef& e,
                                                           std::string_view name,
                                                           std::int64_t max_count,
                                                           const Deadline& deadline);

// The tree side, under the locator deadline: a text within the caller's budget (possibly cut),
// or with a fresh default budget, whole or AX_READ_OVER_LIMIT.
AxReadResult<BoundedText> read_string_attribute_with_budget(dt::Accessibility& ax,
                                                            const dt::AxRef& e,
                                                            std::string_view name, Instant until,
                                                            NodeReadBudget& budget);
AxReadResult<std::string> read_string_attribute(dt::Accessibility& ax, const dt::AxRef& e,
                                                std::string_view name, Instant until);

}  // namespace tendril::macos
