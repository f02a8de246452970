#include "tendril/macos/actions/dispatch.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "tendril/macos/actions/ax_helpers.hpp"
#include "tendril/macos/actions/ax_mutation.hpp"
#include "tendril/macos/actions/chain/action_chain.hpp"
#include "tendril/macos/actions/disclosure_menus.hpp"
#include "tendril/macos/actions/physical_keyboard.hpp"
#include "tendril/macos/actions/physical_target.hpp"
#include "tendril/macos/actions/scroll.hpp"
#include "tendril/macos/actions/select/select_value.hpp"
#include "tendril/macos/actions/toggles.hpp"
#include "tendril/macos/actions/typing.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr Duration kSelectionWait{0, 300'000'000};
constexpr Duration kSelectionPoll{0, 25'000'000};

using Steps = std::vector<OperationStep>;

OperationStep succeeded(std::string_view label, StepMechanism mechanism, bool verified) {
  return OperationStep{std::string(label), StepOutcome::Succeeded, mechanism, verified};
}

// A press of a selectable item counts once the item reads as selected; one the press did not
// select leaves the chain to try opening it.
AdapterResult<ChainStepOutcome> press_then_watch_selection(dt::Accessibility& ax, const AxRef& e,
                                                           const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Write); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  auto pressed = perform_named_ax_action(ax, e, "AXPress", d);
  if (!pressed || *pressed != ChainStepOutcome::Performed) return pressed;
  const Deadline window = deadline_capped(d, kSelectionWait);
  auto role = read_role_name(ax, e, window);
  if (!role || !*role || !is_selectable_item_role(**role)) return pressed;
  for (;;) {
    auto selected = read_ax_bool_by_name(ax, e, "AXSelected", window);
    if (!selected || !*selected) return ChainStepOutcome::Performed;
    if (**selected) return ChainStepOutcome::Verified;
    if (deadline_is_expired(window)) return ChainStepOutcome::PerformedUnobserved;
    sleep_for(std::min(deadline_remaining(window), kSelectionPoll));
  }
}

// The toggle's chain with the selection watched after the press, after a physical click.
ActionChain click_chain(dt::Accessibility& ax) {
  ActionChain chain = toggle_chain(ax);
  chain.steps.front() = CustomStep{"AXPress", [&ax](const AxRef& e, const Deadline& d) {
                                     return press_then_watch_selection(ax, e, d);
                                   }};
  chain.steps.insert(chain.steps.begin(), PhysicalClickStep{MouseButton::Left, 1});
  chain.suggestion = "Target an element that advertises Click or use an explicit point click.";
  return chain;
}

ActionChain menu_press_chain() {
  return {{NamedActionStep{"AXPress"}},
          "Refresh the menu snapshot and target an item that supports AXPress.",
          false};
}

ActionChain right_click_chain(dt::Accessibility& ax) {
  ActionChain chain{{PhysicalClickStep{MouseButton::Right, 1}},
                    "Try 'mouse-click --button right --xy X,Y'.",
                    true};
  for (ChainStep& step : context_menu_steps(ax)) chain.steps.push_back(std::move(step));
  return chain;
}

constexpr std::string_view kDisclosureSuggestion =
    "Target a control with a readable expandable state.";

// The chain an action kind runs, for the kinds that run one.
std::optional<ActionChain> chain_for(const Platform& p, ActionKind kind) {
  dt::Accessibility& ax = p.desktop;
  switch (kind) {
    case ActionKind::RightClick:
      return right_click_chain(ax);
    case ActionKind::SetValue:
      return ActionChain{{ValueWriteStep{"AXValue"}, IncrementToTargetStep{}},
                         "Target an element with a settable value or native increment/decrement "
                         "actions.",
                         false};
    case ActionKind::Focus:
      return ActionChain{{BoolWriteStep{"AXFocused", true}},
                         "Target an element whose AXFocused attribute is settable.",
                         false};
    case ActionKind::Expand:
      return ActionChain{{disclosure_step(ax, true)}, std::string(kDisclosureSuggestion), false};
    case ActionKind::Collapse:
      return ActionChain{{disclosure_step(ax, false)}, std::string(kDisclosureSuggestion), false};
    case ActionKind::ScrollTo:
      return ActionChain{{CustomStep{"scroll_to_visible_verified",
                                     [&p](const AxRef& e, const Deadline& d) {
                                       return scroll_target_into_view(p, e, d);
                                     }}},
                         "Target an element that advertises AXScrollToVisible.",
                         false};
    case ActionKind::Clear:
      return ActionChain{{KeyboardClearStep{}, ValueWriteStep{"AXValue"}},
                         "Target an editable control or allow the verified keyboard fallback.",
                         false};
    default:
      return std::nullopt;
  }
}

// A menu title of the application's own menu bar is opened by its press; a status item of the
// menu bar extras takes the click like any other element. An application that cannot answer
// its role is clicked.
AdapterResult<bool> is_application_menu_title(dt::Accessibility& ax, const AxRef& e,
                                              const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Read); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  auto role = read_ax_string_attribute(ax, e, "AXRole", d);
  if (!role && role.error() == dt::kAXErrorCannotComplete) return false;
  if (!role) return std::unexpected(ax_read_failure("AXRole", role.error()));
  if (!*role || **role != "AXMenuBarItem") return false;
  auto parent = read_element_attribute(ax, e, "AXParent", d);
  if (!parent) return std::unexpected(ax_read_failure("AXParent", parent.error()));
  if (!*parent) return true;
  auto pid = ax_element_pid(ax, e, d);
  if (!pid) return std::unexpected(ax_read_failure("AXPid", pid.error()));
  const AxRef app = ax.create_application(*pid);
  auto extras = read_element_attribute(ax, app, "AXExtrasMenuBar", d);
  if (!extras) return std::unexpected(ax_read_failure("AXExtrasMenuBar", extras.error()));
  return !*extras || **extras != **parent;
}

AdapterResult<Steps> run_chain(const Platform& p, const AxRef& e, const ActionChain& chain,
                               const DispatchRequest& request, std::optional<std::string> value,
                               const Deadline& d) {
  const ChainContext context{d, std::move(value), request.point};
  return run_value_write_chain(p, e, chain, context, request.allow_focus_change,
                               request.allow_cursor_move);
}

AdapterResult<Steps> click(const Platform& p, const NativeHandle& h, const AxRef& e,
                           const DispatchRequest& request, const Deadline& d) {
  auto menus = native_menu_ancestry(p.desktop, h, d);
  if (!menus) return std::unexpected(not_delivered(std::move(menus.error())));
  bool menu_press = !menus->empty();
  if (!menu_press && request.allow_focus_change && request.allow_cursor_move) {
    auto title = is_application_menu_title(p.desktop, e, d);
    if (!title) return std::unexpected(std::move(title.error()));
    menu_press = *title;
  }
  return run_chain(p, e, menu_press ? menu_press_chain() : click_chain(p.desktop), request,
                   std::nullopt, d);
}

AdapterResult<Steps> physical_click(const Platform& p, const AxRef& e,
                                    const DispatchRequest& request, std::int32_t count,
                                    const Deadline& d) {
  const PhysicalClickRequest click{request.point, count, MouseButton::Left};
  if (auto ok = prepare_physical_click(p, e, click, request.allow_focus_change,
                                       request.allow_cursor_move, d);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return Steps{succeeded("CGClick", StepMechanism::PhysicalSynthetic, false)};
}

AdapterError not_element_action(ActionKind kind) {
  AdapterError e = with_suggestion(
      adapter_error(
          ErrorCode::ActionNotSupported,
          fmt::format("{} requires adapter-level handling, not element action", action_name(kind))),
      "Use the top-level command (e.g. 'hover', 'drag', 'press') instead of targeting an "
      "element.");
  e.delivery = DispatchDisposition::Unknown;
  e.retry = retry_for(e.delivery);
  return e;
}

AdapterResult<Steps> run_action(const Platform& p, const NativeHandle& h, const AxRef& e,
                                const DispatchRequest& request, const Deadline& d) {
  const Action& action = request.action;
  const bool headed = request.allow_focus_change;
  const bool cursor = request.allow_cursor_move;
  if (auto chain = chain_for(p, action.kind)) {
    std::optional<std::string> value;
    if (action.kind == ActionKind::SetValue) value = action.text;
    if (action.kind == ActionKind::Clear) value = std::string();
    return run_chain(p, e, *chain, request, std::move(value), d);
  }
  switch (action.kind) {
    case ActionKind::Click:
      return click(p, h, e, request, d);
    case ActionKind::DoubleClick:
      return physical_click(p, e, request, 2, d);
    case ActionKind::TripleClick:
      return physical_click(p, e, request, 3, d);
    case ActionKind::Select: {
      auto verified = select_value(p, e, action.text, d);
      if (!verified) return std::unexpected(std::move(verified.error()));
      return Steps{succeeded("Select", StepMechanism::SemanticApi, *verified)};
    }
    case ActionKind::Toggle:
      return toggle_element(p, e, headed, cursor, d);
    case ActionKind::Check:
    case ActionKind::Uncheck:
      return set_checked_state(p, e, action.kind == ActionKind::Check, headed, cursor, d);
    case ActionKind::Scroll: {
      auto scrolled = scroll_element(p, e, action.direction, action.amount, headed, cursor, d);
      if (!scrolled) return std::unexpected(std::move(scrolled.error()));
      return Steps{succeeded("Scroll", scrolled->mechanism, scrolled->verified)};
    }
    case ActionKind::Press: {
      if (auto ok = send_key_combos_to_element(p, e, {key_combo_of(action)}, headed, cursor, d);
          !ok)
        return std::unexpected(std::move(ok.error()));
      return Steps{succeeded("PressKey", StepMechanism::PhysicalSynthetic, false)};
    }
    case ActionKind::Type: {
      auto step = type_text_into_element(p, e, action.text, headed, cursor, d);
      if (!step) return std::unexpected(std::move(step.error()));
      return Steps{std::move(*step)};
    }
    default:
      return std::unexpected(not_element_action(action.kind));
  }
}

bool is_value_action(ActionKind kind) {
  return kind == ActionKind::SetValue || kind == ActionKind::Type || kind == ActionKind::Clear;
}

// The report of the steps that ran: delivered once one succeeded, and verified when every
// succeeded step that tells says so.
OperationReport report_of(ActionKind kind, Steps steps) {
  const std::string_view name = action_name(kind);
  bool delivered = false;
  bool told = false;
  bool all_verified = true;
  for (const OperationStep& s : steps) {
    if (s.outcome != StepOutcome::Succeeded) continue;
    delivered = true;
    if (!s.verified) continue;
    told = true;
    all_verified = all_verified && *s.verified;
  }
  if (!delivered) return report_with_steps(operation_report_not_delivered(name), std::move(steps));
  OperationReport report = report_with_steps(operation_report_new(name), std::move(steps));
  if (told && all_verified) {
    report.disposition = DispatchDisposition::DeliveredVerified;
    if (is_value_action(kind))
      report.details =
          json{{"verification_scope", "element_value"}, {"application_commit", "not_verified"}};
  }
  return report;
}

DispatchOutcome outcome_of(const OperationReport& report) {
  bool physical = false;
  for (const OperationStep& s : report.steps) {
    physical = physical || (s.outcome == StepOutcome::Succeeded &&
                            s.mechanism == StepMechanism::PhysicalSynthetic);
  }
  return DispatchOutcome{report.disposition, physical ? "input" : "accessibility",
                         serialize_operation_report(report)};
}

// A press without an element goes to whatever has the keyboard focus: posted at the HID event
// tap, to no process.
AdapterResult<DispatchOutcome> deliver_global(const Platform& p, const DispatchRequest& request,
                                              Deadline d) {
  if (request.action.kind != ActionKind::Press) {
    return std::unexpected(not_delivered(platform_unsupported_error("global element action")));
  }
  if (auto posted = post_key_combo_events(p.desktop, key_combo_of(request.action), false, 0, d);
      !posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return outcome_of(
      report_with_steps(operation_report_new("press_key"),
                        {succeeded("CGEventPost", StepMechanism::PhysicalSynthetic, false)}));
}

}  // namespace

AdapterResult<DispatchOutcome> perform_element_action(const Platform& p,
                                                      const DispatchRequest& request, Deadline d) {
  if (request.target) {
    if (auto ok = ensure_process_instance_unchanged(p.processes,
                                                    static_cast<std::int32_t>(request.target->pid),
                                                    request.target->instance, kTargetInstanceEnded);
        !ok) {
      return std::unexpected(not_delivered(std::move(ok.error())));
    }
  }
  if (!request.element) return deliver_global(p, request, d);
  const AxRef* element = element_of(*request.element);
  if (!element) {
    return std::unexpected(
        not_delivered(stale_ref_error("The element handle is null or no longer valid")));
  }
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  if (auto armed = arm(p.desktop, *element, *until, CallPolicy::Write); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  auto steps = run_action(p, *request.element, *element, request, d);
  if (!steps) return std::unexpected(std::move(steps.error()));
  return outcome_of(report_of(request.action.kind, std::move(*steps)));
}

AdapterResult<ScrollOutcome> scroll_element_into_view(const Platform& p, const NativeHandle& h,
                                                      Deadline d) {
  const AxRef* element = element_of(h);
  if (!element) {
    return std::unexpected(
        not_delivered(stale_ref_error("The element handle is null or no longer valid")));
  }
  auto shown = scroll_target_into_view(p, *element, d);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return ScrollOutcome{};
}

}  // namespace tendril::macos
