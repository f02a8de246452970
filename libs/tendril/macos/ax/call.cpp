#include "tendril/macos/ax/call.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::uint64_t kReadPolicyNs = 250'000'000;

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

AdapterResult<float> arm(dt::Accessibility& ax, const AxRef& element, Instant until, bool write) {
  if (element.is_null()) {
    return std::unexpected(
        adapter_error(ErrorCode::ElementNotFound, "Cannot address a null accessibility element"));
  }
  const std::uint64_t left = to_ns(saturating_sub(until, monotonic_now()));
  const std::uint64_t timeout =
      write ? std::min(left, std::max(left / 2, kReadPolicyNs)) : std::min(left, kReadPolicyNs);
  if (timeout == 0) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::Timeout, "Accessibility deadline exhausted before IPC"),
        "The target application may be busy or unresponsive"));
  }
  const float seconds = static_cast<float>(timeout / 1'000'000'000ull) +
                        static_cast<float>(timeout % 1'000'000'000ull) / 1e9f;
  if (AxError err = ax.set_messaging_timeout(element, seconds)) {
    return std::unexpected(messaging_timeout_install_error(err));
  }
  return seconds;
}

bool in_absent_set(AxError e) {
  return e == dt::kAXErrorNoValue || e == dt::kAXErrorNotImplemented ||
         e == dt::kAXErrorAttributeUnsupported || e == dt::kAXErrorFailure;
}

Read copy_until(dt::Accessibility& ax, const AxRef& e, std::string_view name, Instant until) {
  Read r;
  if (auto armed = arm(ax, e, until, false); !armed) {
    r.code = arming_error_ax_code(armed.error());
    return r;
  }
  const AxError err = ax.copy_attribute_value(e, name, r.value);
  if (in_absent_set(err) || (err == 0 && r.value.is_null())) {
    r.absent = true;
    r.value = {};
  } else {
    r.code = err;
  }
  return r;
}

AxError read_action_names(dt::Accessibility& ax, const AxRef& e, Instant until,
                          std::vector<std::string>& out) {
  for (int attempt = 0;; ++attempt) {
    if (exhausted(until)) return dt::kAXErrorCannotComplete;
    if (auto armed = arm(ax, e, until, false); !armed) return arming_error_ax_code(armed.error());
    out.clear();
    AxError err = ax.copy_action_names(e, out);
    if (err == 0 && out.size() > 256) err = kReadWrongType + 1;
    if (exhausted(until)) return dt::kAXErrorCannotComplete;
    if (err != dt::kAXErrorCannotComplete || attempt == 2) return err;
    pause_within(until, Duration{0, 1'000'000});
  }
}

AdapterResult<Mutation> map_ax_mutation_error(std::string_view subject, std::string_view operation,
                                              AxError err) {
  const std::string_view uncertain =
      "Inspect the target state with a fresh snapshot before deciding whether to retry.";
  auto failure = [&](ErrorCode code, std::string message, DispatchDisposition delivery) {
    AdapterError e =
        with_details(adapter_error(code, message), json{{"ax_error", err}, {"operation", subject}});
    e.delivery = delivery;
    e.retry = retry_for(delivery);
    return std::unexpected(std::move(e));
  };
  switch (err) {
    case dt::kAXErrorSuccess:
      return Mutation::Done;
    case dt::kAXErrorActionUnsupported:
    case dt::kAXErrorNotImplemented:
      return Mutation::ActionUnsupported;
    case dt::kAXErrorAttributeUnsupported:
    case dt::kAXErrorNoValue:
      return Mutation::AttributeUnsupported;
    case dt::kAXErrorInvalidUIElement: {
      AdapterError e = with_details(
          with_suggestion(
              adapter_error(ErrorCode::StaleRef,
                            fmt::format("{} targeted an invalid accessibility element", subject)),
              "Refresh the snapshot and retry with the new element reference."),
          json{{"ax_error", "kAXErrorInvalidUIElement"}, {"operation", subject}});
      return std::unexpected(not_delivered(std::move(e)));
    }
    case dt::kAXErrorIllegalArgument:
      return failure(ErrorCode::InvalidArgs,
                     fmt::format("{} rejected an invalid accessibility argument", subject),
                     DispatchDisposition::NotDelivered);
    case dt::kAXErrorAPIDisabled:
      return std::unexpected(not_delivered(accessibility_permission_error()));
    case dt::kAXErrorFailure: {
      auto e = failure(
          ErrorCode::ActionFailed,
          fmt::format("{} returned kAXErrorFailure; mutation outcome is uncertain", subject),
          DispatchDisposition::DeliveryUncertain);
      e.error() = with_error_cause(with_suggestion(e.error(), uncertain),
                                   fmt::format("{}({}) returned {}", operation, subject, err));
      return e;
    }
    default: {
      const bool stalled = err == dt::kAXErrorCannotComplete;
      auto e = failure(stalled ? ErrorCode::AppUnresponsive : ErrorCode::ActionFailed,
                       fmt::format("{} returned {}; mutation outcome is uncertain", subject,
                                   stalled ? "kAXErrorCannotComplete" : "unclassified AXError"),
                       DispatchDisposition::DeliveryUncertain);
      e.error() = with_error_cause(with_suggestion(e.error(), uncertain),
                                   fmt::format("{}({}) returned {}", operation, subject, err));
      return e;
    }
  }
}

}  // namespace tendril::macos
