#pragma once
// The label bubble: a black pill with the label's white text beside the pointer, faded and
// popped in when its text changes.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

void make_label_window();
// The pill and the text field inside the bubble's window for a label of that size.
void layout_label_bubble(double w, double h);
void TNShowBubble(ov::TextField& field, bool animate, const Rect& frame);

}  // namespace tendril::macos::overlay_renderer
