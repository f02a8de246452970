#pragma once
// How the agent cursor travels: the motion settings with their bounds, the plan of one move
// (a slightly bowed, eased path with a small overshoot, a faint tremor and an optional pause
// before the click) and its position at an elapsed time. Pure arithmetic: the same profile,
// sequence number, start and destination always give the same path.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/json/json.hpp"
#include "tendril/core/model/cursor_overlay.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

// INVALID_ARGS with the first failing bound's message.
AdapterResult<void> validate_cursor_motion_profile(const CursorMotionProfile& profile);
// Succeeds for a finite value in 0 to `bound`; else "Cursor <option> must be between 0 and
// <bound>", the bound in its shortest decimal form.
AdapterResult<void> check_option_range(std::string_view option, double value, double bound);

// Every member may be absent; a member it does not name is refused.
pelto::json::Result<CursorMotionProfile> read_cursor_motion_profile(const pelto::json::Value& v);
// Only the members that differ from the default profile (a seed always does); the default
// profile is the empty object.
nlohmann::ordered_json cursor_motion_profile_json(const CursorMotionProfile& profile);

struct CursorMotionPlan {
  Point start;
  Point destination;
  double bow_amplitude = 0;  // signed peak sideways offset, in points
  std::uint64_t noise_state = 0;
  double overshoot_factor = 1;
  double tremor = 0;           // in points
  double duration_factor = 1;  // the jitter the duration got; sampling does not read it
  std::uint64_t duration_ms = 0;
  std::uint64_t dwell_ms = 0;
  bool click = false;  // set by whoever presents the move
  bool ripple = true;
};

struct CursorMotionSample {
  double x = 0;
  double y = 0;
  double click_progress = 0;  // 0 to 1
};

// Never fails: a profile that does not validate moves as the default one without a seed.
CursorMotionPlan plan_cursor_motion(const CursorMotionProfile& profile, std::uint64_t sequence,
                                    Point start, Point destination);
// The start at 0 ms, the destination exactly from the travel's end on.
Point cursor_motion_point_at(const CursorMotionPlan& plan, std::uint64_t elapsed_ms);
// The position, held at the destination after the travel, and the click's progress over the
// 300 ms after the dwell when the move clicks with a ripple.
CursorMotionSample sample_cursor_motion(const CursorMotionPlan& plan, std::uint64_t elapsed_ms);

}  // namespace tendril
