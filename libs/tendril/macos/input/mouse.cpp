#include "tendril/macos/input/mouse.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

void post_pointer_clicks(dt::InputDevice& input, dt::AxPoint at, int clicks, bool right) {
  using T = dt::InputEvent::Type;
  dt::InputEvent move;
  move.type = T::MouseMoved;
  move.location = at;
  input.post(move);
  for (int i = 1; i <= clicks; ++i) {
    dt::InputEvent down = move;
    down.type = right ? T::RightMouseDown : T::LeftMouseDown;
    down.click_state = i;
    dt::InputEvent up = down;
    up.type = right ? T::RightMouseUp : T::LeftMouseUp;
    input.post(down);
    input.post(up);
  }
}

}  // namespace tendril::macos
