#include "tendril/macos/ax/mutations.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::string_view kUncertainSuggestion =
    "Inspect the target state with a fresh snapshot before deciding whether to retry.";

AdapterError with_delivery(AdapterError e, DispatchDisposition delivery) {
  e.delivery = delivery;
  e.retry = retry_for(delivery);
  return e;
}

AdapterError mutation_failure(ErrorCode code, std::string_view message, std::string_view subject,
                              AxError err, DispatchDisposition delivery) {
  return with_delivery(
      with_details(adapter_error(code, message), json{{"ax_error", err}, {"operation", subject}}),
      delivery);
}

// A call that may have changed the target before it failed.
AdapterError uncertain_failure(ErrorCode code, std::string_view subject, std::string_view operation,
                               std::string_view reason, AxError err) {
  return with_error_cause(
      with_suggestion(
          mutation_failure(
              code, fmt::format("{} returned {}; mutation outcome is uncertain", subject, reason),
              subject, err, DispatchDisposition::DeliveryUncertain),
          kUncertainSuggestion),
      fmt::format("{}({}) returned {}", operation, subject, err));
}

// The result of a write or action once the deadline is looked at again: a change made as it
// passed is unverified, one that was refused was not delivered.
AdapterResult<bool> after_mutation(bool done, const Deadline& deadline) {
  if (!deadline_is_expired(deadline)) return done;
  return std::unexpected(with_delivery(
      deadline_exceeded_error(deadline),
      done ? DispatchDisposition::DeliveredUnverified : DispatchDisposition::NotDelivered));
}

}  // namespace

AdapterResult<Mutation> map_ax_mutation_error(std::string_view subject, std::string_view operation,
                                              AxError err) {
  switch (err) {
    case dt::kAXErrorSuccess:
      return Mutation::Done;
    case dt::kAXErrorActionUnsupported:
    case dt::kAXErrorNotImplemented:
      return Mutation::ActionUnsupported;
    case dt::kAXErrorAttributeUnsupported:
    case dt::kAXErrorNoValue:
      return Mutation::AttributeUnsupported;
    case dt::kAXErrorInvalidUIElement:
      return std::unexpected(not_delivered(with_details(
          with_suggestion(
              adapter_error(ErrorCode::StaleRef,
                            fmt::format("{} targeted an invalid accessibility element", subject)),
              "Refresh the snapshot and retry with the new element reference."),
          json{{"ax_error", "kAXErrorInvalidUIElement"}, {"operation", subject}})));
    case dt::kAXErrorIllegalArgument:
      return std::unexpected(with_error_cause(
          mutation_failure(ErrorCode::InvalidArgs,
                           fmt::format("{} rejected an invalid accessibility argument", subject),
                           subject, err, DispatchDisposition::NotDelivered),
          fmt::format("{}({}) returned {}", operation, subject, err)));
    case dt::kAXErrorAPIDisabled:
      return std::unexpected(with_error_cause(
          not_delivered(accessibility_permission_error()),
          fmt::format("{}({}) failed with kAXErrorAPIDisabled", operation, subject)));
    case dt::kAXErrorFailure:
      return std::unexpected(
          uncertain_failure(ErrorCode::ActionFailed, subject, operation, "kAXErrorFailure", err));
    case dt::kAXErrorCannotComplete:
      return std::unexpected(uncertain_failure(ErrorCode::AppUnresponsive, subject, operation,
                                               "kAXErrorCannotComplete", err));
    default:
      return std::unexpected(uncertain_failure(ErrorCode::ActionFailed, subject, operation,
                                               "unclassified AXError", err));
  }
}

AdapterResult<void> uncertain_mutation_error(std::string_view subject, AxError err,
                                             bool effect_observed) {
  if (effect_observed) return {};
  return std::unexpected(with_suggestion(
      mutation_failure(
          ErrorCode::ActionFailed,
          fmt::format("{} did not establish a verifiable effect; mutation outcome is uncertain",
                      subject),
          subject, err, DispatchDisposition::DeliveryUncertain),
      kUncertainSuggestion));
}

AdapterResult<bool> map_ax_action_error(std::string_view action, AxError err) {
  auto outcome = map_ax_mutation_error(action, "AXUIElementPerformAction", err);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == Mutation::AttributeUnsupported) {
    auto unverified = uncertain_mutation_error(action, err, false);
    return std::unexpected(std::move(unverified.error()));
  }
  return *outcome == Mutation::Done;
}

Advertised element_advertises_action(dt::Accessibility& ax, const AxRef& e, std::string_view action,
                                     const Deadline& deadline) {
  const Instant now = monotonic_now();
  const Instant until = checked_add(now, deadline_remaining(deadline)).value_or(now);
  NodeReadBudget budget;
  auto names = read_action_names(ax, e, until, budget);
  if (!names)
    return in_not_advertised_set(names.error()) ? Advertised::No : Advertised::Undetermined;
  return std::find(names->begin(), names->end(), action) != names->end() ? Advertised::Yes
                                                                         : Advertised::No;
}

AdapterResult<bool> perform_advertised_ax_action(dt::Accessibility& ax, const AxRef& e,
                                                 std::string_view action,
                                                 const Deadline& deadline) {
  // An undetermined list does not stop the action: the application may still perform it.
  if (element_advertises_action(ax, e, action, deadline) == Advertised::No) return false;
  auto err = perform_ax_action_within_deadline(ax, e, action, deadline);
  if (!err) return std::unexpected(not_delivered(std::move(err.error())));
  auto performed = map_ax_action_error(action, *err);
  if (!performed) return performed;
  return after_mutation(*performed, deadline);
}

AdapterResult<bool> set_ax_bool_attribute(dt::Accessibility& ax, const AxRef& e,
                                          std::string_view name, bool value,
                                          const Deadline& deadline) {
  auto err = set_ax_attribute_within_deadline(ax, e, name, dt::AxValue{value}, deadline);
  if (!err) return std::unexpected(not_delivered(std::move(err.error())));
  auto outcome = map_ax_mutation_error(name, "AXUIElementSetAttributeValue", *err);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return after_mutation(*outcome == Mutation::Done, deadline);
}

AdapterResult<bool> set_ax_value_bool(dt::Accessibility& ax, const AxRef& e, bool value,
                                      const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  return set_ax_bool_attribute(ax, e, "AXValue", value, deadline);
}

}  // namespace tendril::macos
