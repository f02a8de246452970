#pragma once
// The agent cursor's records: how it travels, how it looks, and the presentation settings one
// command carries for it (whether it is shown, in which session and for which agent, with which
// label, look and motion). The checks, readers and the motion's arithmetic are the cursor's own.

#include <cstdint>
#include <optional>
#include <string>

#include "tendril/core/model/records.hpp"

namespace tendril {

struct CursorMotionProfile {
  std::uint64_t travel_min_ms = 90;
  std::uint64_t travel_max_ms = 320;
  double bow = 1.0;
  double overshoot = 0.035;
  double tremor = 1.1;
  std::uint64_t dwell_ms = 0;
  std::optional<std::uint64_t> seed;

  bool operator==(const CursorMotionProfile&) const = default;
};

struct CursorImage {
  std::string path;
  Point hotspot;  // in image points
  bool operator==(const CursorImage&) const = default;
};

struct CursorImages {
  std::optional<CursorImage> arrow;
  std::optional<CursorImage> pointer;
  bool operator==(const CursorImages&) const = default;
};

struct CursorOverlayStyle {
  std::optional<std::string> fill;
  std::string rim = "#111318";
  std::string accent = "#4299FF";
  double size = 1.0;  // scale factor
  bool ripple = true;
  bool highlight = true;
  CursorImages images;

  bool has_images() const { return images.arrow || images.pointer; }
  bool operator==(const CursorOverlayStyle&) const = default;
};

inline CursorOverlayStyle default_cursor_overlay_style() { return {}; }

// Nothing is presented without a session.
struct CursorPresentation {
  CursorMotionProfile motion;
  CursorOverlayStyle style;
  std::optional<std::string> label;
  bool enabled = false;
  bool agent_scoped = false;
  std::optional<std::string> agent_id;  // sent only when agent_scoped
  std::optional<std::string> session_id;
};

}  // namespace tendril
