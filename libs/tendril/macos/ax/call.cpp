#include "tendril/macos/ax/call.hpp"

#include <algorithm>

#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr Duration kReadCallTimeout{0, 250'000'000};
constexpr Duration kBackoff{0, 25'000'000};
constexpr std::size_t kMaxActionNames = 256;

AdapterError messaging_timeout_install_error(AxError err) {
  const ErrorCode code = err == dt::kAXErrorInvalidUIElement ? ErrorCode::ElementNotFound
                         : err == dt::kAXErrorCannotComplete ? ErrorCode::Timeout
                         : err == dt::kAXErrorAPIDisabled    ? ErrorCode::PermDenied
                                                             : ErrorCode::ActionFailed;
  return with_details(
      with_suggestion(adapter_error(code, "Could not install the accessibility messaging timeout"),
                      "Refresh the target and retry before issuing another accessibility call"),
      json{{"ax_error", err}, {"kind", "messaging_timeout_install"}});
}

AdapterError null_element_error() {
  return adapter_error(ErrorCode::ElementNotFound, "Cannot address a null accessibility element");
}

// One attempt of the action-name read; kAXErrorCannotComplete once the deadline is reached.
std::expected<std::vector<std::string>, AxError> action_names_once(dt::Accessibility& ax,
                                                                   const AxRef& e, Instant until,
                                                                   NodeReadBudget& budget) {
  if (exhausted(until)) return std::unexpected(dt::kAXErrorCannotComplete);
  if (auto armed = arm_ax_messaging_timeout(ax, e, until); !armed)
    return std::unexpected(arming_error_ax_code(armed.error()));
  dt::AxArray array;
  if (AxError err = ax.copy_action_names(e, array)) return std::unexpected(err);
  if (array.items.size() > kMaxActionNames) return std::unexpected(AX_READ_OVER_LIMIT);
  std::vector<std::string> names;
  names.reserve(array.items.size());
  for (const auto& item : array.items) {
    const auto* name = std::get_if<std::u16string>(&item.v);
    if (!name) return std::unexpected(AX_READ_WRONG_TYPE);
    auto text = read_bounded_cf_string(*name, budget);
    if (!text || !text->complete) return std::unexpected(AX_READ_ENTRY_UNREADABLE);
    names.push_back(std::move(text->text));
  }
  return names;
}

AxCopy copy_value(dt::Accessibility& ax, const AxRef& e, std::string_view name) {
  AxCopy out;
  out.code = ax.copy_attribute_value(e, name, out.value);
  if (out.code != dt::kAXErrorSuccess) out.value = {};
  return out;
}

std::expected<pid_t, AxError> pid_of_armed(dt::Accessibility& ax, const AxRef& e) {
  pid_t pid = 0;
  if (AxError err = ax.get_pid(e, pid)) return std::unexpected(err);
  if (pid < 1) return std::unexpected(dt::kAXErrorSuccess);
  return pid;
}

}  // namespace

AdapterResult<Instant> ax_deadline_from_budget(const Deadline& deadline) {
  const Duration left = deadline_remaining(deadline);
  if (to_ns(left) == 0) return std::unexpected(deadline_exceeded_error(deadline));
  auto until = checked_add(monotonic_now(), left);
  if (!until) {
    return std::unexpected(
        with_suggestion(adapter_error(ErrorCode::Timeout, "Accessibility deadline overflowed"),
                        "The target application may be busy or unresponsive"));
  }
  return *until;
}

bool exhausted(Instant until) { return to_ns(saturating_sub(until, monotonic_now())) == 0; }

void pause_within(Instant until, Duration step) {
  sleep_for(std::min(step, saturating_sub(until, monotonic_now())));
}

AdapterResult<Duration> locator_remaining_budget(Instant until) {
  const Duration left = saturating_sub(until, monotonic_now());
  if (to_ns(left) == 0) return std::unexpected(locator_budget_exhausted_error());
  return left;
}

void locator_backoff_sleep(Instant until) {
  auto left = locator_remaining_budget(until);
  if (left) sleep_for(std::min(*left, kBackoff));
}

Duration read_call_timeout(Duration left) { return std::min(left, kReadCallTimeout); }

Duration write_call_timeout(Duration left) {
  const Duration half = from_ns(to_ns(left) / 2);
  return std::min(left, std::max(half, kReadCallTimeout));
}

AxError arming_error_ax_code(const AdapterError& e) {
  switch (e.code) {
    case ErrorCode::PermDenied:
      return dt::kAXErrorAPIDisabled;
    case ErrorCode::ElementNotFound:
    case ErrorCode::StaleRef:
      return dt::kAXErrorInvalidUIElement;
    case ErrorCode::Timeout:
    case ErrorCode::AppUnresponsive:
      return dt::kAXErrorCannotComplete;
    default:
      return dt::kAXErrorFailure;
  }
}

AdapterResult<Duration> arm(dt::Accessibility& ax, const AxRef& element, Instant until,
                            CallPolicy policy) {
  if (element.is_null()) return std::unexpected(null_element_error());
  const Duration left = saturating_sub(until, monotonic_now());
  const Duration timeout =
      policy == CallPolicy::Write ? write_call_timeout(left) : read_call_timeout(left);
  if (to_ns(timeout) == 0) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::Timeout, "Accessibility deadline exhausted before IPC"),
        "The target application may be busy or unresponsive"));
  }
  const float seconds =
      static_cast<float>(timeout.secs) + static_cast<float>(timeout.nanos) / 1'000'000'000.0f;
  if (AxError err = ax.set_messaging_timeout(element, seconds)) {
    return std::unexpected(messaging_timeout_install_error(err));
  }
  return timeout;
}

AdapterResult<Duration> arm_ax_messaging_timeout(dt::Accessibility& ax, const AxRef& element,
                                                 Instant until) {
  return arm(ax, element, until, CallPolicy::Read);
}

AdapterResult<Duration> set_ax_messaging_deadline(dt::Accessibility& ax, const AxRef& element,
                                                  const Deadline& deadline, CallPolicy policy) {
  if (element.is_null()) return std::unexpected(null_element_error());
  auto until = ax_deadline_from_budget(deadline);
  if (!until) return std::unexpected(std::move(until.error()));
  return arm(ax, element, *until, policy);
}

bool in_absent_set(AxError e) {
  return e == dt::kAXErrorNoValue || e == dt::kAXErrorNotImplemented ||
         e == dt::kAXErrorAttributeUnsupported || e == dt::kAXErrorFailure;
}

bool in_not_advertised_set(AxError e) {
  return in_absent_set(e) || e == dt::kAXErrorActionUnsupported;
}

AxCopy copy_ax_attribute_until(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                               Instant until) {
  return copy_when_armed(arm_ax_messaging_timeout(ax, e, until),
                         [&] { return copy_value(ax, e, name); });
}

AxCopy copy_ax_attribute_within_deadline(dt::Accessibility& ax, const AxRef& e,
                                         std::string_view name, const Deadline& deadline) {
  return copy_when_armed(set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read),
                         [&] { return copy_value(ax, e, name); });
}

AxCopy copy_attribute_value_range(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                  std::int64_t first, std::int64_t max_count, Instant until) {
  return copy_when_armed(arm_ax_messaging_timeout(ax, e, until), [&] {
    AxCopy out;
    dt::AxArray values;
    out.code = ax.copy_attribute_values(e, name, first, max_count, values);
    if (out.code == dt::kAXErrorSuccess) out.value = dt::AxValue{std::move(values)};
    return out;
  });
}

AdapterResult<AxError> set_ax_attribute_within_deadline(dt::Accessibility& ax, const AxRef& e,
                                                        std::string_view name,
                                                        const dt::AxValue& value,
                                                        const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Write); !armed)
    return std::unexpected(std::move(armed.error()));
  return ax.set_attribute_value(e, name, value);
}

AdapterResult<AxError> perform_ax_action_within_deadline(dt::Accessibility& ax, const AxRef& e,
                                                         std::string_view action,
                                                         const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Write); !armed)
    return std::unexpected(std::move(armed.error()));
  return ax.perform_action(e, action);
}

std::expected<pid_t, AxError> read_element_pid(dt::Accessibility& ax, const AxRef& e,
                                               Instant until) {
  if (auto armed = arm_ax_messaging_timeout(ax, e, until); !armed)
    return std::unexpected(arming_error_ax_code(armed.error()));
  return pid_of_armed(ax, e);
}

std::expected<pid_t, AxError> ax_element_pid(dt::Accessibility& ax, const AxRef& e,
                                             const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read); !armed)
    return std::unexpected(arming_error_ax_code(armed.error()));
  return pid_of_armed(ax, e);
}

Read copy_until(dt::Accessibility& ax, const AxRef& e, std::string_view name, Instant until) {
  AxCopy copy = copy_ax_attribute_until(ax, e, name, until);
  Read r;
  if (in_absent_set(copy.code) || (copy.code == 0 && copy.value.is_null())) {
    r.absent = true;
  } else {
    r.code = copy.code;
    r.value = std::move(copy.value);
  }
  return r;
}

std::expected<std::vector<std::string>, AxError> read_action_names(dt::Accessibility& ax,
                                                                   const AxRef& e, Instant until,
                                                                   NodeReadBudget& budget) {
  for (int attempt = 0;; ++attempt) {
    auto names = action_names_once(ax, e, until, budget);
    // A list that came back after the deadline is not trusted.
    if (exhausted(until)) return std::unexpected(dt::kAXErrorCannotComplete);
    if (names || names.error() != dt::kAXErrorCannotComplete || attempt == 2) return names;
    pause_within(until, Duration{0, 1'000'000});
  }
}

}  // namespace tendril::macos
