#include "tendril/macos/overlay_renderer/drag.hpp"

#include "tendril/macos/overlay_renderer/pointer.hpp"
#include "tendril/macos/overlay_renderer/trail.hpp"

namespace tendril::macos::overlay_renderer {

void cancel_drag() {
  Renderer& s = r();
  s.armed = false;
  s.started = false;
  TNTrailStop();
}

void follow_drag() {
  Renderer& s = r();
  if (!s.armed) return;
  const double now = ov::Plane::now();
  const dt::Scene scene = plane().desktop();
  if (now >= s.limit || (!s.started && now >= s.start_deadline)) {
    cancel_drag();
    return;
  }
  if (!scene.pointer.left_down) {
    if (!s.started) return;
    if (s.trail) TNTrailFinish(kTrailFade);
    s.armed = false;
    return;
  }
  const Point at{scene.pointer.x, scene.pointer.y};
  if (s.started && at == s.last_mouse) return;
  if (!s.started) {
    s.started = true;
    s.last_mouse = at;
    if (s.trail) TNTrailBegin(at.x, H() - at.y);
  } else if (s.label_window && s.label_window->visible()) {
    s.label_window->frame.x += at.x - s.last_mouse.x;
    s.label_window->frame.y -= at.y - s.last_mouse.y;
  }
  if (s.pointer_window) place_pointer_window(at.x, at.y);
  if (s.trail) TNTrailAppend(at.x, H() - at.y);
  s.last_mouse = at;
}

}  // namespace tendril::macos::overlay_renderer
