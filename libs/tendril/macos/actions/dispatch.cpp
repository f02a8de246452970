#include "tendril/macos/actions/dispatch.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "tendril/macos/actions/physical_target.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_reads.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/input/mouse.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

bool is_pointer_action(ActionKind kind) {
  return kind == ActionKind::Click || kind == ActionKind::DoubleClick ||
         kind == ActionKind::RightClick || kind == ActionKind::TripleClick ||
         kind == ActionKind::Hover;
}

MouseButton button_of(ActionKind kind) {
  return kind == ActionKind::RightClick ? MouseButton::Right : MouseButton::Left;
}

std::int32_t clicks_of(ActionKind kind) {
  return kind == ActionKind::DoubleClick ? 2 : kind == ActionKind::TripleClick ? 3 : 1;
}

// Pointer input: a click on the element goes through the physical-click preconditions; a
// point alone, or a hover, is posted as it is.
AdapterResult<void> post_pointer_action(const Platform& p, const DispatchRequest& request,
                                        const AxRef* element, Deadline d) {
  const ActionKind kind = request.action.kind;
  if (element && kind != ActionKind::Hover) {
    const PhysicalClickRequest click{request.point, clicks_of(kind), button_of(kind)};
    return prepare_physical_click(p, *element, click, request.allow_focus_change,
                                  request.allow_cursor_move, d);
  }
  std::optional<Point> at = request.point;
  if (!at && element) {
    auto frame = element_frame(p.desktop, *request.element, d);
    if (!frame) return std::unexpected(not_delivered(std::move(frame.error())));
    at = Point{frame->x + frame->width / 2, frame->y + frame->height / 2};
  }
  if (!at)
    return std::unexpected(
        not_delivered(adapter_error(ErrorCode::InvalidArgs, "Pointer input needs a point")));
  MouseInput input;
  input.kind = kind == ActionKind::Hover ? MouseInput::Kind::Move : MouseInput::Kind::Click;
  input.count = static_cast<std::uint32_t>(clicks_of(kind));
  input.button = button_of(kind);
  input.x = at->x;
  input.y = at->y;
  return post_mouse_input(p.desktop, input, d, [] { return AdapterResult<void>{}; });
}

AdapterResult<DispatchOutcome> deliver_pointer_action(const Platform& p,
                                                      const DispatchRequest& request,
                                                      const AxRef* element, Deadline d) {
  if (auto posted = post_pointer_action(p, request, element, d); !posted)
    return std::unexpected(std::move(posted.error()));
  json report{{"action", action_name(request.action.kind)}};
  if (request.point) report["point"] = point_to_json(request.point->x, request.point->y);
  return DispatchOutcome{DispatchDisposition::DeliveredUnverified, "input", std::move(report)};
}

// A press without an element goes to whatever has the keyboard focus: posted at the HID event
// tap, to no process.
AdapterResult<DispatchOutcome> deliver_global_press(const Platform& p,
                                                    const DispatchRequest& request, Deadline d) {
  if (auto posted = post_key_combo_events(p.desktop, key_combo_of(request.action), false, 0, d);
      !posted) {
    return std::unexpected(std::move(posted.error()));
  }
  const OperationStep step{"CGEventPost", StepOutcome::Succeeded, StepMechanism::PhysicalSynthetic,
                           false};
  return DispatchOutcome{
      DispatchDisposition::DeliveredUnverified, "input",
      json{{"action", "press_key"}, {"steps", json::array({serialize_operation_step(step)})}}};
}

// The accessibility action, or the attribute written, that delivers an action kind.
struct SemanticRoute {
  std::string_view subject;
  std::string_view operation;
};

std::optional<SemanticRoute> semantic_route(ActionKind kind) {
  constexpr std::string_view kPerform = "AXUIElementPerformAction";
  constexpr std::string_view kSet = "AXUIElementSetAttributeValue";
  switch (kind) {
    case ActionKind::Click:
    case ActionKind::Press:
    case ActionKind::Toggle:
    case ActionKind::Check:
    case ActionKind::Uncheck:
    case ActionKind::Expand:
    case ActionKind::Collapse:
    case ActionKind::Select:
      return SemanticRoute{"AXPress", kPerform};
    case ActionKind::ScrollTo:
      return SemanticRoute{"AXScrollToVisible", kPerform};
    case ActionKind::RightClick:
      return SemanticRoute{"AXShowMenu", kPerform};
    case ActionKind::SetValue:
    case ActionKind::Type:
    case ActionKind::Clear:
      return SemanticRoute{"AXValue", kSet};
    case ActionKind::Focus:
      return SemanticRoute{"AXFocused", kSet};
    default:
      return std::nullopt;
  }
}

AdapterResult<DispatchOutcome> deliver_semantic_action(const Platform& p,
                                                       const DispatchRequest& request,
                                                       const AxRef& element, Instant until,
                                                       Deadline d) {
  const ActionKind kind = request.action.kind;
  const auto route = semantic_route(kind);
  if (!route) {
    return std::unexpected(not_delivered(platform_unsupported_error(
        fmt::format("The action '{}' without pointer input", action_name(kind)))));
  }
  if (auto armed = arm(p.desktop, element, until, CallPolicy::Write); !armed) {
    return std::unexpected(not_delivered(std::move(armed.error())));
  }
  AxError err = 0;
  if (route->subject == "AXFocused") {
    err = p.desktop.set_attribute_value(element, route->subject, AxValue{true});
  } else if (route->subject == "AXValue") {
    const std::string text = kind == ActionKind::Clear ? "" : request.action.text;
    err = p.desktop.set_attribute_value(element, route->subject, AxValue{dt::to_utf16(text)});
  } else {
    err = p.desktop.perform_action(element, route->subject);
  }
  auto outcome = map_ax_mutation_error(route->subject, route->operation, err);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome != Mutation::Done) {
    return std::unexpected(not_delivered(
        with_details(adapter_error(ErrorCode::ActionNotSupported,
                                   fmt::format("The element does not support {}", route->subject)),
                     json{{"ax_error", err}, {"operation", route->subject}})));
  }
  if (deadline_is_expired(d))
    return std::unexpected(delivered_unverified(deadline_exceeded_error(d)));
  return DispatchOutcome{DispatchDisposition::DeliveredUnverified, "accessibility",
                         json{{"action", action_name(kind)}, {"operation", route->subject}}};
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
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  const AxRef* element = request.element ? element_of(*request.element) : nullptr;
  if (request.element && !element) {
    return std::unexpected(
        not_delivered(stale_ref_error("The element handle is null or no longer valid")));
  }
  const bool headed = request.allow_focus_change && request.allow_cursor_move;
  if (is_pointer_action(request.action.kind) && (headed || !element)) {
    if (!headed) {
      return std::unexpected(not_delivered(policy_denied_error(
          "Pointer input needs both focus-change and cursor-move permission", true, false)));
    }
    return deliver_pointer_action(p, request, element, d);
  }
  if (!element) {
    if (request.action.kind == ActionKind::Press) return deliver_global_press(p, request, d);
    return std::unexpected(
        not_delivered(adapter_error(ErrorCode::InvalidArgs, "The action needs an element")));
  }
  return deliver_semantic_action(p, request, *element, *until, d);
}

AdapterResult<ScrollOutcome> scroll_element_into_view(const Platform& p, const NativeHandle& h,
                                                      Deadline d) {
  DispatchRequest request;
  request.element = h;
  request.action.kind = ActionKind::ScrollTo;
  auto done = perform_element_action(p, request, d);
  if (!done) return std::unexpected(std::move(done.error()));
  return ScrollOutcome{};
}

}  // namespace tendril::macos
