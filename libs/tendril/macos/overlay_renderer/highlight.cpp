#include "tendril/macos/overlay_renderer/highlight.hpp"

#include <algorithm>
#include <cmath>

namespace tendril::macos::overlay_renderer {

void TNHighlightStop() {
  Renderer& s = r();
  if (s.highlight_layer) s.highlight_layer->remove_all_animations();
  plane().release(s.highlight_window);
  s.highlight_window.reset();
  s.highlight_layer.reset();
}

void TNHighlightShow(double x, double y, double w, double h, double duration) {
  Renderer& s = r();
  if (!s.highlight_window) {
    s.highlight_layer = make_under_window(s.highlight_window, "highlight", x, y, w, h);
    s.highlight_layer->border_width = 2.5;
    s.highlight_layer->corner_radius = 8;
    s.highlight_layer->opacity = 0;
  }
  Layer& layer = *s.highlight_layer;
  layer.border = accent(1);
  layer.background = accent(0.1);
  layer.shadow_color = accent(1);
  layer.shadow_opacity = 0.5;
  layer.shadow_radius = 10;
  layer.shadow_offset = {0, 0};
  set_window_frame(*s.highlight_window, grown({x, y, w, h}, 24));
  layer.set_frame({24, 24, w, h});
  layer.remove_all_animations();
  auto fade = make_keyframe_animation("opacity", {0, 1, 1, 0}, {0, 0.04, 0.55, 1}, duration);
  auto pop =
      make_keyframe_animation("transform.scale", {1.08, 0.99, 1, 1}, {0, 0.12, 0.22, 1}, duration);
  for (auto* a : {&fade, &pop}) {
    a->removed_on_completion = false;
    a->fill_forwards = true;
    a->timing = ov::Timing::EaseInEaseOut;
  }
  layer.add_animation("agent-highlight-fade", fade);
  layer.add_animation("agent-highlight-pop", pop);
  s.highlight_duration = duration;
  plane().order_front(*s.highlight_window);
}

}  // namespace tendril::macos::overlay_renderer
