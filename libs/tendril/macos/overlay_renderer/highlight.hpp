#pragma once
// The target highlight: an accent border around the target that pops and fades over its duration.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

void TNHighlightStop();
void TNHighlightShow(double x, double y, double w, double h, double duration);

}  // namespace tendril::macos::overlay_renderer
