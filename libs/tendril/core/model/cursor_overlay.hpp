#pragma once
// The presentation settings one command carries for the agent cursor: whether it is shown, in
// which session and for which agent, with which label, look and motion.

#include <optional>
#include <string>

#include "tendril/core/cursor/motion.hpp"
#include "tendril/core/cursor/overlay_style.hpp"

namespace tendril {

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
