#pragma once
// The pump that draws one frame and records what it shows in the plane's frame log.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

// Runs what is due, logs the frame, and lets half a millisecond pass.
void TNPump();

}  // namespace tendril::macos::overlay_renderer
