#include "tendril/macos/actions/toggles.hpp"

#include <fmt/format.h>

#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/actions/toggle_state.hpp"
#include "tendril/macos/ax/mutations.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::uint64_t kWindowMs = 600;
constexpr std::uint64_t kStableMs = 200;

AdapterError delivered_unverified(AdapterError e) {
  e.delivery = DispatchDisposition::DeliveredUnverified;
  e.retry = retry_for(e.delivery);
  return e;
}

AdapterError radio_error() {
  return not_delivered(with_details(
      with_suggestion(
          adapter_error(ErrorCode::ActionFailed, "a radio button cannot be unchecked directly"),
          "A radio button cannot be unchecked directly. Select a sibling radio "
          "button in the same group instead."),
      json{{"verification", "requested_checked_state_not_observed"}}));
}

AdapterError not_reached_error() {
  return delivered_unverified(with_details(
      with_suggestion(
          adapter_error(ErrorCode::ActionFailed, "check/uncheck did not reach the requested state"),
          "Refresh the snapshot and inspect the checked state before deciding "
          "whether to retry."),
      json{{"verification", "requested_checked_state_not_observed"}}));
}

// The role name when it is a two-state control, else ACTION_NOT_SUPPORTED with the caller's
// texts.
AdapterResult<std::string> two_state_role(dt::Accessibility& ax, const AxRef& e,
                                          std::string_view refusal, std::string_view suggestion,
                                          const Deadline& d) {
  auto role = read_role_name(ax, e, d);
  if (!role) return std::unexpected(std::move(role.error()));
  const std::string name = role->value_or("unknown");
  if (name == "checkbox" || name == "radiobutton" || name == "switch") return name;
  return std::unexpected(not_delivered(with_suggestion(
      adapter_error(ErrorCode::ActionNotSupported, fmt::format("{} '{}'", refusal, name)),
      suggestion)));
}

OperationStep value_step(bool succeeded) {
  OperationStep step{"AXValue", succeeded ? StepOutcome::Succeeded : StepOutcome::Attempted,
                     StepMechanism::SemanticApi, std::nullopt};
  if (succeeded) step.verified = true;
  return step;
}

void mark_last(std::vector<OperationStep>& steps, bool verified) {
  if (!steps.empty()) steps.back().verified = verified;
}

AdapterResult<Tristate> wait_unverified(dt::Accessibility& ax, const AxRef& e, const Deadline& d,
                                        bool wanted) {
  auto state = wait_for_checked_state(ax, e, d, wanted);
  if (!state) return std::unexpected(delivered_unverified(std::move(state.error())));
  return state;
}

}  // namespace

ActionChain toggle_chain(dt::Accessibility& ax) {
  ActionChain chain;
  chain.steps = {NamedActionStep{"AXPress"}, NamedActionStep{"AXOpen"},
                 CustomStep{"activate_descendant",
                            [&ax](const AxRef& e, const Deadline& d) {
                              return activate_descendant(ax, e, d);
                            }},
                 CustomStep{"select_within_container",
                            [&ax](const AxRef& e, const Deadline& d) {
                              return select_within_container(ax, e, d);
                            }},
                 NamedActionStep{"AXConfirm"}};
  chain.suggestion = "Target an element that advertises Click.";
  return chain;
}

AdapterResult<std::vector<OperationStep>> toggle_element(const Platform& p, const AxRef& e,
                                                         bool headed, bool allow_cursor_move,
                                                         const Deadline& deadline) {
  dt::Accessibility& ax = p.desktop;
  if (auto role = two_state_role(ax, e, "Toggle not supported on role",
                                 "Toggle works on checkboxes, switches, and radio buttons. Use "
                                 "'click' for other elements.",
                                 deadline);
      !role)
    return std::unexpected(std::move(role.error()));
  auto before = read_toggle_value(ax, e, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  auto steps = run_value_write_chain(p, e, toggle_chain(ax), ChainContext{deadline, {}, {}}, headed,
                                     allow_cursor_move);
  if (!steps) return steps;
  if (!*before) {
    mark_last(*steps, false);
    return steps;
  }
  const Deadline window = deadline_capped(deadline, Duration::from_ms(kWindowMs));
  std::optional<std::string> candidate;
  Instant noted{};
  while (true) {
    auto now_value = read_toggle_value(ax, e, deadline);
    if (!now_value) return std::unexpected(delivered_unverified(std::move(now_value.error())));
    const Instant now = monotonic_now();
    if (*now_value) {
      if (**now_value == **before) {
        candidate.reset();
      } else if (!candidate || *candidate != **now_value) {
        candidate = **now_value;
        noted = now;
      } else if (saturating_sub(now, noted) >= Duration::from_ms(kStableMs)) {
        mark_last(*steps, true);
        return steps;
      }
    }
    if (deadline_is_expired(window)) {
      if (deadline_is_expired(deadline))
        return std::unexpected(delivered_unverified(with_details(
            deadline_exceeded_error(deadline), json{{"verification", "action_deadline_elapsed"}})));
      return std::unexpected(delivered_unverified(with_details(
          with_suggestion(
              adapter_error(ErrorCode::ActionFailed, "toggle did not change the element value"),
              "Refresh the snapshot and inspect the value before deciding whether "
              "to retry or use 'click'."),
          json{{"verification", "stable_value_change_not_observed"}})));
    }
    sleep_for(std::min(deadline_remaining(window), Duration::from_ms(25)));
  }
}

AdapterResult<std::vector<OperationStep>> set_checked_state(const Platform& p, const AxRef& e,
                                                            bool wanted, bool headed,
                                                            bool allow_cursor_move,
                                                            const Deadline& deadline) {
  dt::Accessibility& ax = p.desktop;
  auto role = two_state_role(ax, e, "check/uncheck not supported on role",
                             "Only works on checkboxes, switches, and radio buttons.", deadline);
  if (!role) return std::unexpected(std::move(role.error()));
  const bool may_toggle = wanted || *role != "radiobutton";
  const Tristate goal = wanted ? Tristate::True : Tristate::False;
  auto state = read_checked_state(ax, e, deadline);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == goal)
    return std::vector<OperationStep>{
        {"AlreadyInState", StepOutcome::Skipped, StepMechanism::SemanticApi, true}};

  std::vector<OperationStep> steps;
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Write); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  auto settable = is_ax_attribute_settable(ax, e, "AXValue", deadline);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (*settable) {
    auto written = set_ax_bool_attribute(ax, e, "AXValue", wanted, deadline);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
      auto reached = wait_unverified(ax, e, deadline, wanted);
      if (!reached) return std::unexpected(std::move(reached.error()));
      if (*reached == goal) return std::vector<OperationStep>{value_step(true)};
      auto again = read_checked_state(ax, e, deadline);
      if (!again) return std::unexpected(delivered_unverified(std::move(again.error())));
      if (*again == Tristate::Unknown) return std::unexpected(not_reached_error());
      if (*again == goal) return std::vector<OperationStep>{value_step(true)};
      steps.push_back(value_step(false));
      if (!may_toggle) return std::unexpected(delivered_unverified(radio_error()));
    } else {
      steps.push_back(value_step(false));
      if (!may_toggle) {
        auto again = read_checked_state(ax, e, deadline);
        if (!again) return std::unexpected(delivered_unverified(std::move(again.error())));
        if (*again == goal) return std::vector<OperationStep>{value_step(true)};
        if (*again == Tristate::Unknown)
          return std::unexpected(delivered_unverified(radio_error()));
        return std::unexpected(radio_error());
      }
    }
  } else if (!may_toggle) {
    return std::unexpected(radio_error());
  }

  const bool attempted = !steps.empty();
  auto chained = run_value_write_chain(p, e, toggle_chain(ax), ChainContext{deadline, {}, {}},
                                       headed, allow_cursor_move);
  if (!chained) {
    AdapterError err = std::move(chained.error());
    if (attempted && err.delivery == DispatchDisposition::NotDelivered)
      err = delivered_unverified(std::move(err));
    return std::unexpected(std::move(err));
  }
  steps.insert(steps.end(), chained->begin(), chained->end());
  auto reached = wait_unverified(ax, e, deadline, wanted);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (*reached != goal) return std::unexpected(not_reached_error());
  mark_last(steps, true);
  return steps;
}

}  // namespace tendril::macos
