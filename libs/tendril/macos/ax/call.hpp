#pragma once
// The accessibility call layer: every call of an operation is bounded by one absolute instant
// on the uptime clock and arms the element's messaging time-out before it is made.

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/accessibility.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

// The code a read reports for a value of the wrong type.
inline constexpr dt::AxError kReadWrongType = -2147483647 - 1;

inline std::uint64_t to_ns(Duration d) { return d.secs * 1'000'000'000ull + d.nanos; }

// The instant that bounds every call of one operation; the deadline's TIMEOUT once it passed.
AdapterResult<Instant> ax_deadline_from_budget(const Deadline& deadline);
bool exhausted(Instant until);
// Sleeps `step`, never past `until`.
void pause_within(Instant until, Duration step);

// Read policy: at most 250 ms; write policy: half of what is left, at least 250 ms, never
// more than what is left. Answers the seconds armed.
AdapterResult<float> arm(dt::Accessibility& ax, const dt::AxRef& element, Instant until,
                         bool write);
// The platform code an arming failure stands for, for callers that report codes.
dt::AxError arming_error_ax_code(const AdapterError& e);
// The codes that mean the element has no such value.
bool in_absent_set(dt::AxError e);

// One attribute read: code 0 with a value, absent, or a failure code.
struct Read {
  dt::AxError code = 0;
  bool absent = false;
  dt::AxValue value;
};
Read copy_until(dt::Accessibility& ax, const dt::AxRef& e, std::string_view name, Instant until);

// The action names, tried up to three times while the application cannot complete.
dt::AxError read_action_names(dt::Accessibility& ax, const dt::AxRef& e, Instant until,
                              std::vector<std::string>& out);

// A write or an action's answer as the outcome the caller reports.
enum class Mutation { Done, ActionUnsupported, AttributeUnsupported };
AdapterResult<Mutation> map_ax_mutation_error(std::string_view subject, std::string_view operation,
                                              dt::AxError err);

}  // namespace tendril::macos
