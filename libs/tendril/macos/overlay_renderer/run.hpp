#pragma once
// One run of the pointer: it travels the points a frame at a time with its label bubble following,
// then the click's ripple, the target highlight and the bubble as the run's flags ask.

#include <cstdint>

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

// Takes the pointer, its label and the ripple off the screen, keeping them for the next run.
void hide_run_windows();
// The points are not empty and the step interval is above 0.
bool run(const TendrilCursorPoint* points, std::uint64_t count,
         const TendrilCursorRunParams& params);

}  // namespace tendril::macos::overlay_renderer
