#include "tendril/macos/overlay_renderer/pointer.hpp"

#include <algorithm>
#include <cmath>

namespace tendril::macos::overlay_renderer {

namespace {

std::shared_ptr<Layer> make_arrow_layer(std::string name) {
  auto arrow = std::make_shared<Layer>();
  arrow->name = std::move(name);
  arrow->set_frame({0, 0, 32, 40});
  ov::Subpath outline;
  outline.points = {{1, 35}, {29.6, 17.5}, {12.7, 16.3}, {4.2, 1.6}};
  outline.closed = true;
  arrow->path.pieces = {outline};
  arrow->line_width = 3;
  arrow->round_joins = true;
  arrow->shadow_color = {0, 0, 0, 1};
  arrow->shadow_opacity = 0.32;
  arrow->shadow_radius = 5;
  arrow->shadow_offset = {2.5, -3};
  TNFreezeLayer(*arrow);
  return arrow;
}

}  // namespace

double style_size() { return r().style.size; }

double pointer_backing_scale() {
  return r().pointer_window ? backing_scale_of(*r().pointer_window) : 1;
}

PointerTarget pointer_target() {
  return {*r().pointer_window, *r().pointer_layer, style_size(), pointer_backing_scale()};
}

void make_pointer_layer() {
  Renderer& s = r();
  s.pointer_window = TNWindow("pointer", 0, 0, kPointerWindow, kPointerWindow);
  s.pointer_layer = std::make_shared<Layer>();
  s.pointer_layer->name = "pointer";
  s.pointer_layer->bounds = {0, 0, 32, 40};
  s.pointer_layer->anchor = {0.03125, 0.875};
  s.pointer_layer->position = kTipInWindow;
  TNFreezeLayer(*s.pointer_layer);
  s.rim = make_arrow_layer("arrow-rim");
  s.rim->line_width = 6.5;
  s.rim->shadow_opacity = 0.34;
  s.fill = make_arrow_layer("arrow-fill");
  s.pointer_layer->add_sublayer(s.rim);
  s.pointer_layer->add_sublayer(s.fill);
  s.pointer_window->content->add_sublayer(s.pointer_layer);
}

void place_pointer_window(double x, double y) {
  Window& w = *r().pointer_window;
  w.frame.x = x - kTipInWindow.x;
  w.frame.y = H() - y - kTipInWindow.y;
}

void apply_overlay_style() {
  Renderer& s = r();
  const auto& st = TNStyle();
  const Color rim = TNColor(st.rim_red, st.rim_green, st.rim_blue, 1);
  const Color fill = TNColor(st.fill_red, st.fill_green, st.fill_blue, 1);
  s.rim->fill = s.rim->stroke = rim;
  s.fill->fill = s.fill->stroke = fill;
  s.pointer_layer->scale_x = s.pointer_layer->scale_y = st.size;
}

}  // namespace tendril::macos::overlay_renderer
