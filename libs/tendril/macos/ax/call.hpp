#pragma once
// The accessibility call layer: every call to another application is bounded by the
// operation's deadline, and the element's messaging time-out is armed from what is left of it
// immediately before the call, so a hung application never holds the caller past its deadline.
// Two forms of budget reach it: the operation's Deadline (the actions side) and the locator
// deadline, one absolute instant on the same uptime clock that a tree read derives once.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/accessibility.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"
#include "tendril/macos/ax/bounded_string.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

// The library's read codes, outside the AXError range: a value of an unexpected type (or a
// string that does not convert), a value past its bound, an entry of a list that does not
// convert completely.
inline constexpr dt::AxError AX_READ_WRONG_TYPE = -2147483647 - 1;
inline constexpr dt::AxError AX_READ_OVER_LIMIT = -2147483647;
inline constexpr dt::AxError AX_READ_ENTRY_UNREADABLE = -2147483646;

// A typed read: a value, absent (nothing), or a read failure code.
template <class T>
using AxReadResult = std::expected<std::optional<T>, dt::AxError>;

inline std::uint64_t to_ns(Duration d) { return d.secs * 1'000'000'000ull + d.nanos; }
inline Duration from_ns(std::uint64_t ns) {
  return Duration{ns / 1'000'000'000ull, static_cast<std::uint32_t>(ns % 1'000'000'000ull)};
}

// The locator deadline of an operation: now plus what is left of the deadline; the deadline's
// TIMEOUT once it passed.
AdapterResult<Instant> ax_deadline_from_budget(const Deadline& deadline);
bool exhausted(Instant until);
// Sleeps `step`, never past `until`.
void pause_within(Instant until, Duration step);
// The time left before the locator deadline, or TIMEOUT "Live locator deadline exhausted".
AdapterResult<Duration> locator_remaining_budget(Instant until);
// The pause between whole attempts of a tree read: 25 ms, never past the locator deadline, and
// none once it is reached.
void locator_backoff_sleep(Instant until);

// Reads arm at most 250 ms; writes and actions half of what is left, at least 250 ms; neither
// more than what is left.
enum class CallPolicy { Read, Write };
Duration read_call_timeout(Duration left);
Duration write_call_timeout(Duration left);

// Arms the element's messaging time-out under the policy and answers it. A null element is
// refused before the clock is read; nothing left refuses the call.
AdapterResult<Duration> arm(dt::Accessibility& ax, const dt::AxRef& element, Instant until,
                            CallPolicy policy);
AdapterResult<Duration> arm_ax_messaging_timeout(dt::Accessibility& ax, const dt::AxRef& element,
                                                 Instant until);
AdapterResult<Duration> set_ax_messaging_deadline(dt::Accessibility& ax, const dt::AxRef& element,
                                                  const Deadline& deadline, CallPolicy policy);
// The platform code an arming failure stands for, for callers that report codes.
dt::AxError arming_error_ax_code(const AdapterError& e);
// The codes that mean, on the reading side, that the element has no such value.
bool in_absent_set(dt::AxError e);
// The absent set and kAXErrorActionUnsupported: an action list that says the element has none.
bool in_not_advertised_set(dt::AxError e);

// A raw call's answer: its code and the value copied out (null on failure).
struct AxCopy {
  dt::AxError code = dt::kAXErrorSuccess;
  dt::AxValue value;
};
// The raw call once the element is armed; an arming failure is its code and no call is made.
template <class Call>
AxCopy copy_when_armed(const AdapterResult<Duration>& armed, Call&& call) {
  if (!armed) return AxCopy{arming_error_ax_code(armed.error()), {}};
  return call();
}
AxCopy copy_ax_attribute_until(dt::Accessibility& ax, const dt::AxRef& e, std::string_view name,
                               Instant until);
AxCopy copy_ax_attribute_within_deadline(dt::Accessibility& ax, const dt::AxRef& e,
                                         std::string_view name, const Deadline& deadline);
// AXUIElementCopyAttributeValues from `first` for at most `max_count`; the value is the array.
AxCopy copy_attribute_value_range(dt::Accessibility& ax, const dt::AxRef& e, std::string_view name,
                                  std::int64_t first, std::int64_t max_count, Instant until);
// The raw code of the write or action, under the write policy, or the arming failure.
AdapterResult<dt::AxError> set_ax_attribute_within_deadline(dt::Accessibility& ax,
                                                            const dt::AxRef& e,
                                                            std::string_view name,
                                                            const dt::AxValue& value,
                                                            const Deadline& deadline);
AdapterResult<dt::AxError> perform_ax_action_within_deadline(dt::Accessibility& ax,
                                                             const dt::AxRef& e,
                                                             std::string_view action,
                                                             const Deadline& deadline);
// The element's pid; a pid below 1 is the failure code 0.
std::expected<pid_t, dt::AxError> ax_element_pid(dt::Accessibility& ax, const dt::AxRef& e,
                                                 const Deadline& deadline);
std::expected<pid_t, dt::AxError> read_element_pid(dt::Accessibility& ax, const dt::AxRef& e,
                                                   Instant until);

// One attribute read as the tree reader takes it: code 0 with a value, absent, or a failure.
struct Read {
  dt::AxError code = 0;
  bool absent = false;
  dt::AxValue value;
};
Read copy_until(dt::Accessibility& ax, const dt::AxRef& e, std::string_view name, Instant until);

// The action names in the application's order, each converted within the budget; tried up to
// three times while the application cannot complete, and never past the locator deadline.
std::expected<std::vector<std::string>, dt::AxError> read_action_names(dt::Accessibility& ax,
                                                                       const dt::AxRef& e,
                                                                       Instant until,
                                                                       NodeReadBudget& budget);

}  // namespace tendril::macos
