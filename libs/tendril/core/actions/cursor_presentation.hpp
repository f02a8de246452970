#pragma once
// The agent cursor around one action: whether the action shows a click effect, the
// instructions to a point or to the element, sending them to the overlay, and showing the
// cursor on its way to the target within a short deadline before the action is delivered.
// Presentation never fails an action: an overlay that refuses or does not answer only yields
// false.

#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/cursor/overlay_control.hpp"
#include "tendril/core/model/cursor_overlay.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

// Presentation is given up when no more than this is left of the action's deadline...
inline constexpr std::uint64_t kCursorPresentationFloorMs = 1'000;
// ...and otherwise bounded by this.
inline constexpr std::uint64_t kCursorPresentationBudgetMs = 900;

bool cursor_click_effect(std::string_view role, ActionKind action);
// A travel to the point with the presentation's label; INVALID_ARGS for a point out of bounds
// or a presentation that is not enabled.
AdapterResult<CursorOverlayInstruction> cursor_point_instruction(
    const CursorPresentation& presentation, bool click, double x, double y);
// The element's bounds as the target when they are valid and not empty; no target otherwise.
CursorOverlayInstruction cursor_target_instruction(CursorOverlayInstruction instruction,
                                                   const std::optional<Rect>& bounds);
// Sends "present" for the presentation's session (the agent id only when agent-scoped);
// whether the overlay accepted it. Nothing is sent without an enabled presentation, a session
// or an instruction.
bool cursor_presentation_request(const SystemAdapter& adapter,
                                 const CursorPresentation& presentation,
                                 const AdapterResult<CursorOverlayInstruction>& instruction);
// Presents a travel to the point when more than a second is left of `deadline`, with the
// thread's ambient deadline narrowed to at most 900 ms for the overlay and put back after.
bool present_cursor_at_point(const SystemAdapter& adapter, const CursorPresentation& presentation,
                             const Deadline& deadline, bool click, double x, double y);

}  // namespace tendril
