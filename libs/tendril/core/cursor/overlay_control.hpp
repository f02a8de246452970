#pragma once
// The control messages of the agent-cursor overlay: switch it on for a session, present a move
// or effect, hide or show the pointer, switch it off. One compact JSON object each, tagged by
// its "action", which the overlay client writes and the overlay process reads; both sides
// validate a control before acting on it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/json.hpp"
#include "tendril/core/cursor/motion.hpp"
#include "tendril/core/cursor/overlay_style.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

enum class CursorOverlayPhase : std::uint8_t { Travel, Drag, Effect, Caret, CaretFollow };

std::string_view cursor_overlay_phase_name(CursorOverlayPhase phase);

// One move or effect of the agent cursor.
struct CursorOverlayInstruction {
  Point destination;
  std::optional<Point> drag_from;
  std::optional<std::string> label;
  bool click = false;          // show the click effect
  std::optional<Rect> target;  // the element's bounds
  CursorOverlayPhase phase = CursorOverlayPhase::Travel;
  bool pointer = false;  // draw the pointing image

  bool operator==(const CursorOverlayInstruction&) const = default;
};

struct CursorOverlayEnable {
  std::string session_id;
  std::string label;
  std::optional<std::string> agent_id;
  CursorOverlayStyle style;
  CursorMotionProfile motion;
  bool operator==(const CursorOverlayEnable&) const = default;
};

struct CursorOverlayPresent {
  std::string session_id;
  CursorOverlayInstruction instruction;
  std::optional<std::string> agent_id;
  CursorOverlayStyle style;
  CursorMotionProfile motion;
  bool operator==(const CursorOverlayPresent&) const = default;
};

struct CursorOverlayHide {
  std::string session_id;
  std::optional<std::string> agent_id;
  bool operator==(const CursorOverlayHide&) const = default;
};

struct CursorOverlayShow {
  std::string session_id;
  std::optional<std::string> agent_id;
  bool operator==(const CursorOverlayShow&) const = default;
};

struct CursorOverlayDisable {
  std::string session_id;
  bool operator==(const CursorOverlayDisable&) const = default;
};

// In the order of their "action" names: enable, present, hide, show, disable.
using CursorOverlayControl =
    std::variant<CursorOverlayEnable, CursorOverlayPresent, CursorOverlayHide, CursorOverlayShow,
                 CursorOverlayDisable>;

std::string_view cursor_overlay_action_name(const CursorOverlayControl& control);
const std::string& control_session_id(const CursorOverlayControl& control);
// None for disable, which names no agent.
std::optional<std::string_view> control_agent_id(const CursorOverlayControl& control);

// INVALID_ARGS for the first failure: the session id, the agent id, a present's destination
// and drag start, then the style and the motion profile of enable and present.
AdapterResult<void> validate_cursor_overlay_control(const CursorOverlayControl& control);

pelto::json::Result<CursorOverlayInstruction> read_cursor_overlay_instruction(
    const pelto::json::Value& v);
nlohmann::ordered_json cursor_overlay_instruction_json(const CursorOverlayInstruction& instruction);

// Compact JSON, "action" and "session_id" first, optional members only when set (a motion
// member only when the profile is not the default one).
std::string encode_cursor_overlay_control(const CursorOverlayControl& control);
// Exactly one JSON object, its members in any order; reader errors carry the reader's text.
pelto::json::Result<CursorOverlayControl> deserialize_cursor_overlay_control(std::string_view text);

}  // namespace tendril
