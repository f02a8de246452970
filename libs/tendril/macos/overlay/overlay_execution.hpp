#pragma once
// What the overlay process does with one control: it keeps the pointer's state between
// controls, gives the renderer the control's style and images, places the pointer when the
// overlay is switched on, and turns each present into renderer calls: caret markers, the start
// and end of a followed drag, or a travel sampled from its motion plan at the display's frame
// rate. Everything runs on the process's main thread, the renderer's.

#include <cstdint>
#include <optional>
#include <vector>

#include "tendril/core/cursor/motion.hpp"
#include "tendril/core/cursor/overlay_control.hpp"
#include "tendril/macos/overlay_renderer/overlay_renderer.hpp"

namespace tendril::macos {

struct OverlayChildState {
  CursorMotionProfile motion;
  // Screen points, top-left origin; forgotten by hide.
  std::optional<Point> position;
  CursorOverlayStyle style = default_cursor_overlay_style();
  // The motion planner's sequence number: travels since the last enable.
  std::uint64_t travels = 0;
  bool resting = false;
};

struct OverlayScreen {
  Rect visible;            // top-left coordinates
  double refresh_hz = 60;  // a whole number, 60 to 120
  bool reduce_motion = false;
};

// The screen that holds the point; ACTION_FAILED when none does.
AdapterResult<OverlayScreen> overlay_screen_for_point(Point point);

// The plan sampled once per frame at `refresh_hz`, from its start through its click.
std::vector<TendrilCursorPoint> sample_overlay_path(const CursorMotionPlan& plan,
                                                    double refresh_hz);

// What would stop the control before it draws (no screen where it goes, an enable's label too
// long or no place for the pointer), found without drawing anything.
AdapterResult<void> preflight_overlay_control(const CursorOverlayControl& control);

// Applies a validated control; whether the process goes on serving (false for disable).
AdapterResult<bool> execute_overlay_control(const CursorOverlayControl& control,
                                            OverlayChildState& state);

}  // namespace tendril::macos
