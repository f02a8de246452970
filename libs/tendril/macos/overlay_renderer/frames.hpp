#pragma once
// What each frame shows, as the plane's frame log records it (every drawing's windows, layers and
// animations, the drag and the run), and the pump that draws one frame.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

json frame_record();
// Runs what is due, logs the frame, and lets half a millisecond pass.
void TNPump();

}  // namespace tendril::macos::overlay_renderer
