#pragma once
// The drag trail: the path the pointer drew while a button was held, from a dot to a dot, kept
// within the screens and at most 4,096 segments long, faded out when the drag ends.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

void TNTrailStop();
void TNTrailBegin(double x, double y);
void TNTrailAppend(double x, double y);
void TNTrailFinish(double duration);

}  // namespace tendril::macos::overlay_renderer
