#pragma once
// The click ripple: a dot and two rings in the accent colour, played once at the click point.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

void TNRippleWindow();
void TNRipplePlay(Window& window);

}  // namespace tendril::macos::overlay_renderer
