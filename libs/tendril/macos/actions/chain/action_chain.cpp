#include "tendril/macos/actions/chain/action_chain.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "tendril/core/actions/verification.hpp"
#include "tendril/macos/actions/ax_helpers.hpp"
#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/actions/physical_keyboard.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr double kMoved = 2.220446049250313e-16;
constexpr int kMaxIncrementSteps = 1024;

AdapterError with_delivery(AdapterError e, DispatchDisposition delivery) {
  e.delivery = delivery;
  e.retry = retry_for(delivery);
  return e;
}

AdapterResult<void> arm_for_write(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Write);
  if (!armed) return std::unexpected(not_delivered(std::move(armed.error())));
  return {};
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

AdapterError stepping_error(bool deadline, double before, double now, double target) {
  const bool mutated = std::fabs(now - before) >= kMoved;
  AdapterError e =
      deadline
          ? with_suggestion(adapter_error(ErrorCode::Timeout,
                                          "Chain deadline expired while stepping the value "
                                          "toward the target"),
                            "Re-read the element value before retrying; increase --timeout-ms "
                            "for slow controls.")
          : with_suggestion(adapter_error(ErrorCode::ActionFailed,
                                          "Chain step limit was reached while stepping the "
                                          "value toward the target"),
                            "Re-read the element value before retrying; the control may expose "
                            "a step size too small for the requested target.");
  e = with_details(std::move(e),
                   json{{"kind", deadline ? "chain_deadline" : "chain_step_limit"},
                        {"value_before", number_or_null(before)},
                        {deadline ? "value_at_timeout" : "value_at_limit", number_or_null(now)},
                        {"target", number_or_null(target)},
                        {"mutated", mutated}});
  return with_delivery(std::move(e), mutated ? DispatchDisposition::DeliveredUnverified
                                             : DispatchDisposition::NotDelivered);
}

AdapterResult<ChainStepOutcome> write_bool(dt::Accessibility& ax, const AxRef& e,
                                           const BoolWriteStep& step, const Deadline& d) {
  if (auto armed = arm_for_write(ax, e, d); !armed) return std::unexpected(armed.error());
  auto settable = is_ax_attribute_settable(ax, e, step.attribute, d);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return ChainStepOutcome::NotApplicable;
  auto written = set_ax_bool_attribute(ax, e, step.attribute, step.value, d);
  if (!written) {
    if (written.error().delivery == DispatchDisposition::DeliveryUncertain &&
        verify_focus_write(ax, e, step.attribute, step.value, d))
      return ChainStepOutcome::Verified;
    return std::unexpected(std::move(written.error()));
  }
  if (!*written) return ChainStepOutcome::NotApplicable;
  const std::string_view a = step.attribute;
  if (a != "AXFocused" && a != "AXDisclosing" && a != "AXExpanded" && a != "AXSelected")
    return ChainStepOutcome::Verified;
  if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Read); !armed)
    return std::unexpected(at_least_unverified(std::move(armed.error())));
  auto back = read_ax_bool_by_name(ax, e, step.attribute, d);
  if ((back && *back && **back == step.value) || verify_focus_write(ax, e, a, step.value, d))
    return ChainStepOutcome::Verified;
  return ChainStepOutcome::Performed;
}

bool written_value_matches(std::string_view attribute, std::string_view wanted,
                           const std::optional<std::string>& role,
                           const AxReadResult<std::string>& read) {
  if (attribute != "AXValue") return false;
  std::optional<std::string_view> actual;
  if (read && *read) actual = **read;
  return value_matches_expected(role.value_or(""), wanted, actual);
}

AdapterResult<ChainStepOutcome> write_value(dt::Accessibility& ax, const AxRef& e,
                                            const ValueWriteStep& step,
                                            const ChainContext& context) {
  const Deadline& d = context.deadline;
  if (!context.value) return ChainStepOutcome::NotApplicable;
  if (auto armed = arm_for_write(ax, e, d); !armed) return std::unexpected(armed.error());
  auto settable = is_ax_attribute_settable(ax, e, step.attribute, d);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return ChainStepOutcome::NotApplicable;
  if (auto armed = arm_for_write(ax, e, d); !armed) return std::unexpected(armed.error());
  auto written = step.attribute == "AXValue"
                     ? write_ax_value(ax, e, *context.value, d)
                     : set_ax_string_value(ax, e, step.attribute, *context.value, d);
  if (!written) {
    if (written.error().delivery != DispatchDisposition::DeliveryUncertain)
      return std::unexpected(std::move(written.error()));
    auto value = read_ax_value(ax, e, d);
    auto role = read_role_name(ax, e, d);
    if (written_value_matches(step.attribute, *context.value,
                              role ? *role : std::optional<std::string>{}, value))
      return ChainStepOutcome::Verified;
    return std::unexpected(std::move(written.error()));
  }
  if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Read); !armed)
    return std::unexpected(at_least_unverified(std::move(armed.error())));
  auto role = read_role_name(ax, e, d);
  if (!role) return std::unexpected(at_least_unverified(std::move(role.error())));
  auto value = read_ax_value(ax, e, d);
  return written_value_matches(step.attribute, *context.value, *role, value)
             ? ChainStepOutcome::Verified
             : ChainStepOutcome::Performed;
}

std::string_view label_of(const ChainStep& step) {
  struct {
    std::string_view operator()(const NamedActionStep& s) const { return s.action; }
    std::string_view operator()(const BoolWriteStep& s) const { return s.attribute; }
    std::string_view operator()(const ValueWriteStep& s) const { return s.attribute; }
    std::string_view operator()(const IncrementToTargetStep&) const { return "IncrementToDynamic"; }
    std::string_view operator()(const KeyboardClearStep&) const {
      return "FocusThenClearByKeyboard";
    }
    std::string_view operator()(const CustomStep& s) const { return s.label; }
    std::string_view operator()(const PhysicalClickStep&) const { return "CGClick"; }
  } visit_label;
  return std::visit(visit_label, step);
}

bool is_physical(const ChainStep& step) {
  return std::holds_alternative<KeyboardClearStep>(step) ||
         std::holds_alternative<PhysicalClickStep>(step);
}

AdapterResult<ChainStepOutcome> run_step(const Platform& p, const AxRef& e, const ChainStep& step,
                                         const ChainContext& context) {
  dt::Accessibility& ax = p.desktop;
  const Deadline& d = context.deadline;
  if (const auto* named = std::get_if<NamedActionStep>(&step)) {
    if (auto armed = arm_for_write(ax, e, d); !armed) return std::unexpected(armed.error());
    return perform_named_ax_action(ax, e, named->action, d);
  }
  if (const auto* write = std::get_if<BoolWriteStep>(&step)) return write_bool(ax, e, *write, d);
  if (const auto* value = std::get_if<ValueWriteStep>(&step))
    return write_value(ax, e, *value, context);
  if (std::holds_alternative<IncrementToTargetStep>(step))
    return increment_to_target(ax, e, context);
  if (std::holds_alternative<KeyboardClearStep>(step)) {
    const std::vector<KeyCombo> combos{{{"cmd"}, "a"}, {{}, "delete"}};
    auto sent = send_key_combos_to_element(p, e, combos, true, true, d);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return ChainStepOutcome::Performed;
  }
  if (const auto* custom = std::get_if<CustomStep>(&step)) return custom->routine(e, d);
  const auto& click = std::get<PhysicalClickStep>(step);
  if (auto checked = check_deadline(d); !checked)
    return std::unexpected(not_delivered(std::move(checked.error())));
  auto clicked = prepare_physical_click(
      p, e, PhysicalClickRequest{context.verified_point, click.count, click.button}, true, true, d);
  if (!clicked) return std::unexpected(std::move(clicked.error()));
  return ChainStepOutcome::Performed;
}

OperationStep record_of(const ChainStep& step, ChainStepOutcome outcome) {
  OperationStep r;
  r.label = std::string(label_of(step));
  r.mechanism = is_physical(step) ? StepMechanism::PhysicalSynthetic : StepMechanism::SemanticApi;
  switch (outcome) {
    case ChainStepOutcome::NotApplicable:
      r.outcome = StepOutcome::Skipped;
      break;
    case ChainStepOutcome::AlreadySatisfied:
      r.outcome = StepOutcome::Skipped;
      r.verified = true;
      break;
    case ChainStepOutcome::Performed:
    case ChainStepOutcome::PerformedUnobserved:
      r.outcome = StepOutcome::Succeeded;
      break;
    case ChainStepOutcome::Verified:
      r.outcome = StepOutcome::Succeeded;
      r.verified = true;
      break;
  }
  return r;
}

}  // namespace

AdapterResult<ChainStepOutcome> perform_named_ax_action(dt::Accessibility& ax, const AxRef& e,
                                                        std::string_view action,
                                                        const Deadline& deadline) {
  if (element_advertises_action(ax, e, action, deadline) == Advertised::No)
    return ChainStepOutcome::NotApplicable;
  const ActionEvidence before = capture_action_evidence(ax, e, deadline);
  auto err = perform_ax_action_within_deadline(ax, e, action, deadline);
  if (!err) return std::unexpected(not_delivered(std::move(err.error())));
  auto mapped = map_ax_mutation_error(action, "AXUIElementPerformAction", *err);
  if (mapped) {
    if (*mapped == Mutation::Done)
      return action_effect_observed(ax, before, e, deadline) ? ChainStepOutcome::Verified
                                                             : ChainStepOutcome::Performed;
    if (*mapped == Mutation::ActionUnsupported) return ChainStepOutcome::NotApplicable;
    if (wait_for_action_effect(ax, before, e, deadline)) return ChainStepOutcome::Verified;
    auto uncertain = uncertain_mutation_error(action, *err, false);
    return std::unexpected(std::move(uncertain.error()));
  }
  if (mapped.error().delivery == DispatchDisposition::DeliveryUncertain &&
      wait_for_action_effect(ax, before, e, deadline))
    return ChainStepOutcome::Verified;
  return std::unexpected(std::move(mapped.error()));
}

AdapterResult<ChainStepOutcome> increment_to_target(dt::Accessibility& ax, const AxRef& e,
                                                    const ChainContext& context) {
  const Deadline& d = context.deadline;
  if (!context.value) return ChainStepOutcome::NotApplicable;
  const std::string& target_text = *context.value;
  auto target = parse_finite_number(target_text);
  if (!target) return ChainStepOutcome::NotApplicable;
  auto initial = read_numeric_value(ax, e, d);
  if (!initial) return ChainStepOutcome::NotApplicable;
  NumericValue current = *initial;
  int steps = 0;
  auto after_step = [&](AdapterError err) {
    return steps > 0 ? at_least_unverified(std::move(err)) : std::move(err);
  };
  auto conclude = [&](ChainStepOutcome carried) -> AdapterResult<ChainStepOutcome> {
    if (value_matches_expected("incrementor", target_text, current.text))
      return ChainStepOutcome::Verified;
    if (std::fabs(current.number - initial->number) >= kMoved)
      return std::unexpected(stepping_error(false, initial->number, current.number, *target));
    return carried;
  };
  const auto nothing_or_performed = [&] {
    return steps > 0 ? ChainStepOutcome::Performed : ChainStepOutcome::NotApplicable;
  };
  while (true) {
    if (value_matches_expected("incrementor", target_text, current.text))
      return steps > 0 ? ChainStepOutcome::Verified : ChainStepOutcome::AlreadySatisfied;
    if (deadline_is_expired(d)) {
      AdapterError err = stepping_error(true, initial->number, current.number, *target);
      if (steps > 0) err = at_least_unverified(std::move(err));
      return std::unexpected(std::move(err));
    }
    auto direction = step_direction(current.text, target_text);
    if (!direction) return nothing_or_performed();
    if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Write); !armed)
      return std::unexpected(after_step(std::move(armed.error())));
    auto performed = perform_advertised_ax_action(ax, e, *direction, d);
    if (!performed) return std::unexpected(after_step(std::move(performed.error())));
    if (!*performed) return conclude(nothing_or_performed());
    ++steps;
    // The control may apply the step late: wait up to 400 ms for its value to change.
    const Deadline settle = deadline_capped(d, Duration::from_ms(400));
    std::optional<NumericValue> next;
    while (true) {
      next = read_numeric_value(ax, e, settle);
      if (!next || next->text != current.text || deadline_is_expired(settle)) break;
      sleep_for(std::min(deadline_remaining(settle), Duration::from_ms(20)));
    }
    if (!next) return conclude(ChainStepOutcome::Performed);
    if (!value_matches_expected("incrementor", target_text, next->text) &&
        (step_direction(current.text, next->text) != direction ||
         step_direction(next->text, target_text) != direction))
      return std::unexpected(with_delivery(
          with_details(
              with_suggestion(
                  adapter_error(ErrorCode::ActionFailed,
                                fmt::format("Native steps cannot reach {}: the last step moved "
                                            "the value from {} to {}",
                                            target_text, current.text, next->text)),
                  "Read the current value and set one the control's steps reach."),
              json{{"before_step", current.text}, {"after_step", next->text}}),
          DispatchDisposition::DeliveredUnverified));
    current = std::move(*next);
    if (steps >= kMaxIncrementSteps) return conclude(ChainStepOutcome::Performed);
  }
}

AdapterResult<std::vector<OperationStep>> run_value_write_chain(
    const Platform& p, const AxRef& element, const ActionChain& chain, const ChainContext& context,
    bool headed, bool allow_cursor_move) {
  dt::Accessibility& ax = p.desktop;
  const Deadline& d = context.deadline;
  if (auto pid = ax_element_pid(ax, element, d)) {
    const AxRef app = ax.create_application(*pid);
    if (auto armed = set_ax_messaging_deadline(ax, app, d, CallPolicy::Write); !armed)
      return std::unexpected(not_delivered(std::move(armed.error())));
  }
  if (auto armed = arm_for_write(ax, element, d); !armed) return std::unexpected(armed.error());
  const bool physical_allowed = headed && allow_cursor_move;
  std::vector<OperationStep> recorded;
  bool succeeded = false;
  auto fail = [&](AdapterError err) -> AdapterResult<std::vector<OperationStep>> {
    if (err.delivery == DispatchDisposition::DeliveryUncertain ||
        err.delivery == DispatchDisposition::DeliveredUnverified ||
        err.delivery == DispatchDisposition::DeliveredVerified)
      return std::unexpected(std::move(err));
    return std::unexpected(
        with_delivery(std::move(err), succeeded ? DispatchDisposition::DeliveredUnverified
                                                : DispatchDisposition::NotDelivered));
  };
  for (const ChainStep& step : chain.steps) {
    if (auto checked = check_deadline(d); !checked) return fail(std::move(checked.error()));
    if (is_physical(step)) {
      if (!physical_allowed) continue;
      if (auto checked = check_deadline(d); !checked) return fail(std::move(checked.error()));
    }
    auto outcome = run_step(p, element, step, context);
    if (!outcome) return fail(std::move(outcome.error()));
    recorded.push_back(record_of(step, *outcome));
    succeeded = succeeded || recorded.back().outcome == StepOutcome::Succeeded;
    if (*outcome == ChainStepOutcome::AlreadySatisfied || *outcome == ChainStepOutcome::Verified ||
        (*outcome == ChainStepOutcome::Performed && !chain.continue_after_unverified))
      return recorded;
  }
  return std::unexpected(with_delivery(
      with_suggestion(adapter_error(ErrorCode::ActionFailed, "All chain steps exhausted"),
                      chain.suggestion),
      succeeded ? DispatchDisposition::DeliveredUnverified : DispatchDisposition::NotDelivered));
}

}  // namespace tendril::macos
