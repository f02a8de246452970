#include "tendril/macos/overlay_renderer/ripple.hpp"

#include <algorithm>
#include <cmath>

namespace tendril::macos::overlay_renderer {

namespace {

std::shared_ptr<Layer> make_ripple_layer(std::string name, double radius) {
  auto layer = std::make_shared<Layer>();
  layer->name = std::move(name);
  layer->bounds = {0, 0, kRippleWindow, kRippleWindow};
  layer->position = {kRippleWindow / 2, kRippleWindow / 2};
  ov::Subpath circle;
  circle.circle = true;
  circle.centre = {kRippleWindow / 2, kRippleWindow / 2};
  circle.radius = radius;
  layer->path.pieces = {circle};
  layer->fill = layer->stroke = Color{0, 0, 0, 0};
  layer->opacity = 0;
  layer->rasterized = false;
  TNFreezeLayer(*layer);
  return layer;
}

}  // namespace

void TNRippleWindow() {
  Renderer& s = r();
  s.ripple_window = TNWindow("ripple", 0, 0, kRippleWindow, kRippleWindow);
  s.ripple_window->level = kUnderLevel;
  s.ripple[0] = make_ripple_layer("ripple-dot", 19);
  s.ripple[0]->shadow_offset = {0, 0};
  s.ripple[0]->shadow_radius = 14;
  s.ripple[1] = make_ripple_layer("ripple-ring", 50);
  s.ripple[2] = make_ripple_layer("ripple-ring", 50);
  for (const auto& layer : s.ripple) s.ripple_window->content->add_sublayer(layer);
}

void TNRipplePlay(Window& window) {
  Renderer& s = r();
  plane().order_front(window);
  for (int i = 0; i < 3; ++i) {
    Layer& layer = *s.ripple[i];
    const bool dot = i == 0;
    layer.remove_all_animations();
    layer.fill = dot ? accent(1) : Color{0, 0, 0, 0};
    layer.stroke = accent(1);
    ov::Animation group;
    group.duration = 0.3;
    group.timing = ov::Timing::EaseOut;
    group.parts = {make_keyframe_animation("opacity", {0, dot ? 0.42 : 0.9, 0}, {0, 0.18, 1}, 0.3),
                   basic_animation("transform.scale", dot ? 0.22 : 0.04, dot ? 1.12 : 1.0, 0.3)};
    layer.add_animation("agent-ripple", std::move(group));
  }
}

}  // namespace tendril::macos::overlay_renderer
