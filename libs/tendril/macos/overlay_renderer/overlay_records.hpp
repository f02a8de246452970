#pragma once
// The records the overlay process's control code hands the renderer: the points of a run, the
// run's parameters and flags, the pointer's style and what a screen offers. They cross as plain
// C records, laid out as checked below.

#include <cstddef>
#include <cstdint>

extern "C" {

struct TendrilCursorPoint {
  double x, y, z;  // z > 0 marks the click point
};

// Flags of a run.
enum : std::uint8_t {
  kTendrilCursorReduceMotion = 0x04,
  kTendrilCursorShowHighlight = 0x08,
  kTendrilCursorPointAtEnd = 0x10,
  kTendrilCursorArrowFirst = 0x20,
  kTendrilCursorReleaseAfter = 0x40,
};

struct TendrilCursorRunParams {
  double step_interval;  // seconds between two points; above 0
  const char* label;     // UTF-8, may be null or empty
  double label_x, label_y, label_width, label_height;
  double highlight_x, highlight_y, highlight_width, highlight_height;
  double highlight_duration;
  std::uint8_t flags;
};

struct TendrilCursorStyle {
  double fill_red, fill_green, fill_blue;
  double rim_red, rim_green, rim_blue;
  double accent_red, accent_green, accent_blue;
  double size;
};

struct TendrilScreenInfo {
  double visible_x, visible_y, visible_width, visible_height;  // top-left coordinates
  double refresh_rate;                                         // Hz
  double reduce_motion;                                        // 1.0 or 0.0
};

}  // extern "C"

// The layout both sides rely on.
static_assert(sizeof(TendrilCursorPoint) == 24);
static_assert(offsetof(TendrilCursorRunParams, label) == 8);
static_assert(offsetof(TendrilCursorRunParams, highlight_duration) == 80);
static_assert(offsetof(TendrilCursorRunParams, flags) == 88);
static_assert(sizeof(TendrilCursorStyle) == 80);
static_assert(sizeof(TendrilScreenInfo) == 48);
