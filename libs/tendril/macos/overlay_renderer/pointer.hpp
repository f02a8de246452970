#pragma once
// The pointer: the vector arrow (a rim under a fill, in the style's colours and size) in its
// window, placed by its tip, and what the pointer images are shown against.

#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

// The style's scale, and the pointer window's backing scale (1 before it is made).
double style_size();
double pointer_backing_scale();
PointerTarget pointer_target();
// Makes the pointer window with its arrow.
void make_pointer_layer();
// The arrow's tip at the top-left point.
void place_pointer_window(double x, double y);
void apply_overlay_style();

}  // namespace tendril::macos::overlay_renderer
