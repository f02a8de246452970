#pragma once
// A session's agent-cursor configuration, stored as the `cursor_overlay` member of its
// manifest: whether the cursor may be drawn, for one agent or several, with which label, look
// and motion.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.hpp"
#include "tendril/core/cursor/motion.hpp"
#include "tendril/core/cursor/overlay_style.hpp"

namespace tendril {

struct CursorOverlayConfig {
  bool enabled = false;
  std::optional<std::string> label;
  // Carried with the configuration and sent in no control: nothing here reads it.
  std::uint64_t max_words = 6;
  CursorOverlayStyle style;
  bool multi_agent = false;  // each agent of the session may have its own overlay
  CursorMotionProfile motion;

  bool operator==(const CursorOverlayConfig&) const = default;
};

inline CursorOverlayConfig default_cursor_overlay_config() { return {}; }

// Every member may be absent and takes its default; a member it does not name is refused.
pelto::json::Result<CursorOverlayConfig> read_cursor_overlay_config(const pelto::json::Value& v);

}  // namespace tendril
