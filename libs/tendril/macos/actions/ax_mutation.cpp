#include "tendril/macos/actions/ax_mutation.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/mutations.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

AdapterError with_delivery(AdapterError e, DispatchDisposition delivery) {
  e.delivery = delivery;
  e.retry = retry_for(delivery);
  return e;
}

AdapterError not_delivered_deadline(const Deadline& deadline) {
  return with_delivery(deadline_exceeded_error(deadline), DispatchDisposition::NotDelivered);
}

// The write's code as the caller reports it: done, the unsupported refusal, or the mapped error;
// a write applied as the deadline passed is unverified.
AdapterResult<void> conclude_write(std::string_view attribute, AxError err,
                                   std::string_view unsupported_suggestion,
                                   const Deadline& deadline) {
  auto outcome = map_ax_mutation_error(attribute, "AXUIElementSetAttributeValue", err);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const bool applied = *outcome == Mutation::Done;
  if (deadline_is_expired(deadline))
    return std::unexpected(with_delivery(
        deadline_exceeded_error(deadline),
        applied ? DispatchDisposition::DeliveredUnverified : DispatchDisposition::NotDelivered));
  if (applied) return {};
  return std::unexpected(not_delivered(with_suggestion(
      adapter_error(ErrorCode::ActionFailed,
                    fmt::format("AXSetAttributeValue({}) is unsupported", attribute)),
      unsupported_suggestion)));
}

AdapterResult<void> write_typed(dt::Accessibility& ax, const AxRef& e, const AxValue& value,
                                const Deadline& deadline) {
  auto err = set_ax_attribute_within_deadline(ax, e, "AXValue", value, deadline);
  if (!err) return std::unexpected(not_delivered(std::move(err.error())));
  return conclude_write("AXValue", *err,
                        "Value may be read-only or out of range. Try 'click' to focus then arrow "
                        "keys.",
                        deadline);
}

// The text itself is not echoed: it may be anything the caller typed.
AdapterError type_refusal(std::string_view text, std::string_view kind, std::string_view held) {
  return adapter_error(ErrorCode::InvalidArgs,
                       fmt::format("The requested value ({} chars) is not a {}; this control "
                                   "holds a {} value",
                                   requested_chars(text), kind, held));
}

std::optional<AxValue> number_from_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size())
    return AxValue{i};
  if (auto d = parse_finite_number(text)) return AxValue{*d};
  return std::nullopt;
}

}  // namespace

std::size_t requested_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

AdapterError ax_read_failure(std::string_view attribute, AxError err) {
  ErrorCode code = ErrorCode::ActionFailed;
  if (err == dt::kAXErrorInvalidUIElement) code = ErrorCode::StaleRef;
  if (err == dt::kAXErrorCannotComplete) code = ErrorCode::AppUnresponsive;
  if (err == dt::kAXErrorAPIDisabled) code = ErrorCode::PermDenied;
  return not_delivered(
      with_details(adapter_error(code, fmt::format("Accessibility read failed for {}", attribute)),
                   json{{"attribute", attribute},
                        {"ax_error", err},
                        {"retryable", err == dt::kAXErrorCannotComplete}}));
}

std::optional<double> parse_finite_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

AdapterResult<bool> is_ax_attribute_settable(dt::Accessibility& ax, const AxRef& e,
                                             std::string_view attribute, const Deadline& deadline) {
  auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read);
  bool settable = false;
  AxError err = armed ? ax.is_attribute_settable(e, attribute, settable)
                      : arming_error_ax_code(armed.error());
  if (deadline_is_expired(deadline)) return std::unexpected(not_delivered_deadline(deadline));
  if (err == dt::kAXErrorSuccess) return settable;
  if (err == dt::kAXErrorNoValue || err == dt::kAXErrorNotImplemented ||
      err == dt::kAXErrorAttributeUnsupported || err == dt::kAXErrorFailure)
    return false;
  return std::unexpected(ax_read_failure(attribute, err));
}

AdapterResult<void> set_ax_string_value(dt::Accessibility& ax, const AxRef& e,
                                        std::string_view attribute, std::string_view text,
                                        const Deadline& deadline) {
  auto err =
      set_ax_attribute_within_deadline(ax, e, attribute, AxValue{dt::to_utf16(text)}, deadline);
  if (!err) return std::unexpected(not_delivered(std::move(err.error())));
  return conclude_write(attribute, *err,
                        "Attribute may be read-only. Try 'click' or 'type' instead.", deadline);
}

AdapterResult<void> write_ax_value(dt::Accessibility& ax, const AxRef& e, std::string_view text,
                                   const Deadline& deadline) {
  const AxCopy current = copy_ax_attribute_within_deadline(ax, e, "AXValue", deadline);
  if (deadline_is_expired(deadline)) return std::unexpected(not_delivered_deadline(deadline));
  const bool absent = current.code == dt::kAXErrorNoValue ||
                      current.code == dt::kAXErrorAttributeUnsupported ||
                      (current.code == dt::kAXErrorSuccess &&
                       std::holds_alternative<std::monostate>(current.value.v));
  if (absent) return set_ax_string_value(ax, e, "AXValue", text, deadline);
  if (current.code != dt::kAXErrorSuccess)
    return std::unexpected(ax_read_failure("AXValue", current.code));
  const auto& held = current.value.v;
  if (std::holds_alternative<std::int64_t>(held) || std::holds_alternative<double>(held) ||
      std::holds_alternative<float>(held)) {
    auto number = number_from_text(text);
    if (!number)
      return std::unexpected(
          not_delivered(with_suggestion(type_refusal(text, "number", "numeric"),
                                        "Pass a numeric value, e.g. set-value @s8f3k2p9:e1 50")));
    return write_typed(ax, e, *number, deadline);
  }
  if (std::holds_alternative<bool>(held)) {
    // Only a text that names a boolean is written: anything else would write false and uncheck
    // a control the caller may have asked to check.
    auto wanted = parse_bool_text(text);
    if (!wanted)
      return std::unexpected(
          not_delivered(with_suggestion(type_refusal(text, "boolean", "boolean"),
                                        "Pass true or false, e.g. set-value @s8f3k2p9:e1 true")));
    return write_typed(ax, e, AxValue{*wanted}, deadline);
  }
  return set_ax_string_value(ax, e, "AXValue", text, deadline);
}

}  // namespace tendril::macos
