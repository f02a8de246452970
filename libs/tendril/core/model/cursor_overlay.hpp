#pragma once
// The agent-cursor records the core hands to the overlay: the pointer's look and motion, one
// instruction, and the presentation settings a command carries. They are plain values: the
// overlay validates and renders what it is sent.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tendril/core/model/records.hpp"

namespace tendril {

struct CursorImage {
  std::string path;
  Point hotspot;
};

struct CursorImages {
  std::optional<CursorImage> arrow;
  std::optional<CursorImage> pointer;
};

struct CursorOverlayStyle {
  std::optional<std::string> fill;
  std::string rim = "#111318";
  std::string accent = "#4299FF";
  double size = 1.0;
  bool ripple = true;
  bool highlight = true;
  CursorImages images;

  bool has_images() const { return images.arrow || images.pointer; }
};

struct CursorMotionProfile {
  std::uint64_t travel_min_ms = 90;
  std::uint64_t travel_max_ms = 320;
  double bow = 1.0;
  double overshoot = 0.035;
  double tremor = 1.1;
  std::optional<std::uint64_t> seed;
  std::uint64_t dwell_ms = 0;
};

enum class CursorOverlayPhase : std::uint8_t { Travel, Drag, Effect, Caret, CaretFollow };

// One move or effect of the agent cursor.
struct CursorOverlayInstruction {
  Point destination;
  std::optional<Point> drag_from;
  std::optional<std::string> label;
  bool click = false;  // show the click effect
  CursorOverlayPhase phase = CursorOverlayPhase::Travel;
  std::optional<Rect> target;  // the element's bounds
  bool pointer = false;        // draw the pointing image
};

// Whether and how one command presents the agent cursor; nothing is presented without a
// session.
struct CursorPresentation {
  CursorMotionProfile motion;
  CursorOverlayStyle style;
  std::optional<std::string> label;
  bool enabled = false;
  bool agent_scoped = false;
  std::optional<std::string> agent_id;  // sent only when agent_scoped
  std::optional<std::string> session_id;
};

std::string_view cursor_overlay_phase_name(CursorOverlayPhase phase);
// The forms a present control carries: optional members only when present (a motion member
// only when it differs from the default profile), the instruction's pointer only when set.
nlohmann::json cursor_instruction_json(const CursorOverlayInstruction& instruction);
nlohmann::json cursor_style_json(const CursorOverlayStyle& style);
nlohmann::json cursor_motion_json(const CursorMotionProfile& motion);

}  // namespace tendril
