#include "tendril/macos/actions/toggle_state.hpp"

#include <algorithm>

#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/ax/bounded_string.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

constexpr std::string_view kContainerAttributes[] = {"AXSelectedRows", "AXSelectedChildren",
                                                     "AXSelectedCells"};
constexpr std::int64_t kDescendants = 4;
constexpr int kAncestorLevels = 6;
constexpr std::int64_t kSelectionReadLimit = 64;

AdapterError selection_unverified() {
  AdapterError e =
      with_suggestion(adapter_error(ErrorCode::ActionFailed,
                                    "Selection was delivered but its effect could not be verified"),
                      "Inspect the selection before deciding whether to act again.");
  e.delivery = DispatchDisposition::DeliveredUnverified;
  e.retry = retry_for(e.delivery);
  return e;
}

std::optional<AxRef> parent_of(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto parent = read_element_attribute(ax, e, "AXParent", d);
  if (!parent || !*parent) return std::nullopt;
  return **parent;
}

bool has_selectable_item_role(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto role = read_role_name(ax, e, d);
  return role && *role && is_selectable_item_role(**role);
}

// Whether the parent lists the element among its selected children or cells; none when that
// could not be told.
std::optional<bool> selected_by_parent(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto parent = read_element_attribute(ax, e, "AXParent", d);
  if (!parent) return std::nullopt;
  if (!*parent) return false;
  for (std::string_view attribute : {"AXSelectedChildren", "AXSelectedCells"}) {
    auto listed = read_ax_element_array(ax, **parent, attribute, kSelectionReadLimit, d);
    if (!listed) {
      if (in_absent_set(listed.error())) continue;
      return std::nullopt;
    }
    if (*listed &&
        std::find(listed->value().begin(), listed->value().end(), e) != listed->value().end())
      return true;
  }
  return false;
}

}  // namespace

AdapterResult<ChainStepOutcome> activate_descendant(dt::Accessibility& ax, const AxRef& e,
                                                    const Deadline& deadline) {
  if (auto checked = check_deadline(deadline); !checked)
    return std::unexpected(not_delivered(std::move(checked.error())));
  if (has_selectable_item_role(ax, e, deadline)) {
    auto selected = read_ax_bool_by_name(ax, e, "AXSelected", deadline);
    if (!(selected && *selected && **selected)) {
      auto by_parent = selected_by_parent(ax, e, deadline);
      if (!by_parent || *by_parent) return ChainStepOutcome::NotApplicable;
    }
  }
  auto children = read_ax_element_array(ax, e, "AXChildren", kDescendants, deadline);
  if (!children || !*children) return ChainStepOutcome::NotApplicable;
  for (const AxRef& child : **children) {
    for (std::string_view action : {"AXPress", "AXOpen", "AXConfirm"}) {
      auto outcome = perform_named_ax_action(ax, child, action, deadline);
      if (!outcome) return outcome;
      if (*outcome != ChainStepOutcome::NotApplicable &&
          *outcome != ChainStepOutcome::PerformedUnobserved)
        return outcome;
    }
  }
  return ChainStepOutcome::NotApplicable;
}

AdapterResult<bool> select_by_axselected(dt::Accessibility& ax, const AxRef& e,
                                         const Deadline& deadline) {
  auto settable = is_ax_attribute_settable(ax, e, "AXSelected", deadline);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return false;
  auto written = set_ax_bool_attribute(ax, e, "AXSelected", true, deadline);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return false;
  auto back = read_ax_bool_by_name(ax, e, "AXSelected", deadline);
  if (back && *back && **back) return true;
  return std::unexpected(selection_unverified());
}

AdapterResult<bool> select_item_in_container(dt::Accessibility& ax, const AxRef& container,
                                             const AxRef& item, const Deadline& deadline) {
  for (std::string_view attribute : kContainerAttributes) {
    auto settable = is_ax_attribute_settable(ax, container, attribute, deadline);
    if (!settable) return std::unexpected(std::move(settable.error()));
    if (!*settable) continue;
    auto err = set_ax_attribute_within_deadline(ax, container, attribute,
                                                AxValue{dt::AxArray{{AxValue{item}}}}, deadline);
    if (!err) return std::unexpected(not_delivered(std::move(err.error())));
    auto outcome = map_ax_mutation_error(attribute, "AXUIElementSetAttributeValue", *err);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome != Mutation::Done) continue;
    std::vector<AxRef> accepted{item};
    if (auto row = parent_of(ax, item, deadline); row && !(*row == container)) {
      accepted.push_back(*row);
      if (auto above = parent_of(ax, *row, deadline); above && !(*above == container))
        accepted.push_back(*above);
    }
    const Deadline window = deadline_capped(deadline, Duration::from_ms(300));
    while (true) {
      auto listed = read_ax_element_array(ax, container, attribute, kSelectionReadLimit, window);
      if (listed && *listed) {
        for (const AxRef& e : **listed) {
          if (std::find(accepted.begin(), accepted.end(), e) != accepted.end()) return true;
        }
      }
      if (deadline_is_expired(window)) return std::unexpected(selection_unverified());
      sleep_for(std::min(deadline_remaining(window), Duration::from_ms(25)));
    }
  }
  return false;
}

AdapterResult<ChainStepOutcome> select_within_container(dt::Accessibility& ax, const AxRef& e,
                                                        const Deadline& deadline) {
  auto own = select_by_axselected(ax, e, deadline);
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own) return ChainStepOutcome::Verified;
  const bool item = has_selectable_item_role(ax, e, deadline);
  AxRef current = e;
  for (int level = 0; level < kAncestorLevels; ++level) {
    auto parent = parent_of(ax, current, deadline);
    if (!parent) return ChainStepOutcome::NotApplicable;
    auto in_container = select_item_in_container(ax, *parent, item ? e : current, deadline);
    if (!in_container) return std::unexpected(std::move(in_container.error()));
    if (*in_container) return ChainStepOutcome::Verified;
    if (!item) {
      auto by_own = select_by_axselected(ax, *parent, deadline);
      if (!by_own) return std::unexpected(std::move(by_own.error()));
      if (*by_own) return ChainStepOutcome::Verified;
    }
    current = *parent;
  }
  return ChainStepOutcome::NotApplicable;
}

AdapterResult<std::optional<std::string>> read_toggle_value(dt::Accessibility& ax, const AxRef& e,
                                                            const Deadline& deadline) {
  if (auto armed = set_ax_messaging_deadline(ax, e, deadline, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  auto value = read_ax_value(ax, e, deadline);
  if (auto checked = check_deadline(deadline); !checked)
    return std::unexpected(std::move(checked.error()));
  if (value) return std::move(*value);
  const AxError err = value.error();
  const ErrorCode code = err == dt::kAXErrorInvalidUIElement ? ErrorCode::StaleRef
                         : err == dt::kAXErrorCannotComplete ? ErrorCode::Timeout
                         : err == dt::kAXErrorAPIDisabled    ? ErrorCode::PermDenied
                                                             : ErrorCode::ActionFailed;
  return std::unexpected(with_details(adapter_error(code, "Could not verify the live toggle value"),
                                      json{{"ax_error", err}}));
}

AdapterResult<Tristate> read_checked_state(dt::Accessibility& ax, const AxRef& e,
                                           const Deadline& deadline) {
  auto value = read_toggle_value(ax, e, deadline);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return Tristate::Unknown;
  auto named = parse_bool_text(**value);
  if (!named) return Tristate::Unknown;
  return *named ? Tristate::True : Tristate::False;
}

AdapterResult<Tristate> wait_for_checked_state(dt::Accessibility& ax, const AxRef& e,
                                               const Deadline& deadline, bool wanted) {
  if (auto checked = check_deadline(deadline); !checked)
    return std::unexpected(std::move(checked.error()));
  const Deadline window = deadline_capped(deadline, Duration::from_ms(600));
  const Tristate goal = wanted ? Tristate::True : Tristate::False;
  while (true) {
    auto state = read_checked_state(ax, e, deadline);
    if (!state || *state == goal) return state;
    if (deadline_is_expired(window)) {
      if (!deadline_is_expired(deadline)) return state;
      return std::unexpected(with_details(deadline_exceeded_error(deadline),
                                          json{{"verification", "action_deadline_elapsed"}}));
    }
    sleep_for(std::min(deadline_remaining(window), Duration::from_ms(25)));
    if (deadline_is_expired(deadline))
      return std::unexpected(with_details(deadline_exceeded_error(deadline),
                                          json{{"verification", "action_deadline_elapsed"}}));
  }
}

}  // namespace tendril::macos
