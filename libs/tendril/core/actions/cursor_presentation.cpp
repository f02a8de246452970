#include "tendril/core/actions/cursor_presentation.hpp"

#include <algorithm>
#include <array>

namespace tendril {
namespace {

constexpr std::array<std::string_view, 14> kClickEffectRoles = {
    "button",     "checkbox", "colorwell", "disclosure",  "dockitem", "incrementor", "link",
    "menubutton", "menuitem", "option",    "radiobutton", "switch",   "tab",         "treeitem",
};

bool is_click_kind(ActionKind action) {
  return action == ActionKind::Click || action == ActionKind::DoubleClick ||
         action == ActionKind::RightClick || action == ActionKind::TripleClick;
}

}  // namespace

bool cursor_click_effect(std::string_view role, ActionKind action) {
  if (std::find(kClickEffectRoles.begin(), kClickEffectRoles.end(), role) !=
      kClickEffectRoles.end()) {
    return true;
  }
  return is_click_kind(action) && role != "combobox" && role != "datefield" && role != "textfield";
}

AdapterResult<CursorOverlayInstruction> cursor_point_instruction(
    const CursorPresentation& presentation, bool click, double x, double y) {
  if (auto valid = validate_point(Point{x, y}); !valid) return std::unexpected(valid.error());
  if (!presentation.enabled) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs,
                                         "Agent cursor instruction requires enabled presentation"));
  }
  CursorOverlayInstruction instruction;
  instruction.destination = Point{x, y};
  instruction.label = presentation.label;
  instruction.click = click;
  return instruction;
}

CursorOverlayInstruction cursor_target_instruction(CursorOverlayInstruction instruction,
                                                   const std::optional<Rect>& bounds) {
  if (bounds && is_valid_rect(*bounds) && bounds->width > 0 && bounds->height > 0) {
    instruction.target = *bounds;
  } else {
    instruction.target.reset();
  }
  return instruction;
}

bool cursor_presentation_request(const SystemAdapter& adapter,
                                 const CursorPresentation& presentation,
                                 const AdapterResult<CursorOverlayInstruction>& instruction) {
  if (!presentation.enabled || !presentation.session_id || !instruction) return false;
  CursorOverlayPresent present{*presentation.session_id, *instruction, std::nullopt,
                               presentation.style, presentation.motion};
  if (presentation.agent_scoped) present.agent_id = presentation.agent_id;
  auto accepted = adapter.control_cursor_overlay(std::move(present));
  return accepted && *accepted;
}

bool present_cursor_at_point(const SystemAdapter& adapter, const CursorPresentation& presentation,
                             const Deadline& deadline, bool click, double x, double y) {
  if (deadline_remaining(deadline) <= Duration::from_ms(kCursorPresentationFloorMs)) return false;
  const Deadline bounded =
      deadline_capped(deadline, Duration::from_ms(kCursorPresentationBudgetMs));
  return with_ambient_deadline(bounded, [&] {
    auto instruction = cursor_point_instruction(presentation, click, x, y);
    if (instruction && presentation.style.has_images()) instruction->pointer = click;
    return cursor_presentation_request(adapter, presentation, instruction);
  });
}

}  // namespace tendril
