#pragma once
// The text caret marker: an accent bar over the caret of the element typed into.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

bool TNCaretShowing();
void TNCaretStop();
void TNCaretShow(double x, double y, double w, double h);

}  // namespace tendril::macos::overlay_renderer
