#pragma once
// Pointer input: synthetic moves and button presses posted through the input face.

#include "platform/desktop/input.hpp"

namespace tendril::macos {

// A move to the point, then `clicks` presses and releases of the left or right button, each
// with its click count.
void post_pointer_clicks(pelto::desktop::InputDevice& input, pelto::desktop::AxPoint at, int clicks,
                         bool right);

}  // namespace tendril::macos
