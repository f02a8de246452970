#include "tendril/macos/overlay_renderer/caret.hpp"

#include <algorithm>
#include <cmath>

namespace tendril::macos::overlay_renderer {

bool TNCaretShowing() { return r().caret_window && r().caret_window->visible(); }

void TNCaretStop() {
  Renderer& s = r();
  plane().release(s.caret_window);
  s.caret_window.reset();
  s.caret_layer.reset();
}

void TNCaretShow(double x, double y, double w, double h) {
  Renderer& s = r();
  if (!s.caret_window) {
    s.caret_layer = make_under_window(s.caret_window, "caret", x, y, w, h);
    s.caret_layer->corner_radius = 1;
  }
  s.caret_layer->background = accent(1);
  set_window_frame(*s.caret_window, {x, y, w, h});
  s.caret_layer->set_frame({0, 0, w, h});
  plane().order_front(*s.caret_window);
}

}  // namespace tendril::macos::overlay_renderer
