#pragma once
// Following a drag: once armed, the pointer, the label and the trail follow the held button until
// it is released, the drag does not start in time, or its limit passes.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

void cancel_drag();
void follow_drag();

}  // namespace tendril::macos::overlay_renderer
