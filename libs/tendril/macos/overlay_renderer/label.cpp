#include "tendril/macos/overlay_renderer/label.hpp"

#include <algorithm>
#include <cmath>

namespace tendril::macos::overlay_renderer {

void make_label_window() {
  Renderer& s = r();
  s.label_window = TNWindow("label", 0, 0, 1, 1);
  s.pill = std::make_shared<Layer>();
  s.pill->name = "label-pill";
  s.pill->background = Color{0, 0, 0, 1};
  s.pill->shadow_color = {0, 0, 0, 1};
  s.pill->shadow_opacity = 0.31;
  s.pill->shadow_radius = 2.5;
  s.pill->shadow_offset = {0, -2};
  TNFreezeLayer(*s.pill);
  s.label_window->content->add_sublayer(s.pill);
  s.label_field = std::make_shared<ov::TextField>();
  s.label_field->color = {1, 1, 1, 1};
  s.label_field->font_points = kLabelPoints;
  s.label_window->text_fields.push_back(s.label_field);
}

void layout_label_bubble(double w, double h) {
  Renderer& s = r();
  s.pill->set_frame({8, 8, w, h});
  s.pill->corner_radius = h / 2;
  const double t = s.label_field->fitting_height();
  s.label_field->frame = {12, 8 + (h - t) / 2, std::max(w - 20, 0.0) + 12, t};
}

void TNShowBubble(ov::TextField& field, bool animate, const Rect& frame) {
  Renderer& s = r();
  Window& window = *s.label_window;
  window.alpha = 1;
  field.alpha = 1;
  set_window_frame(window, frame);
  if (animate) {
    Layer& content = *window.content;
    content.remove_all_animations();
    content.add_animation("agent-bubble-fade", basic_animation("opacity", 0, 1, 0.18));
    auto pop = basic_animation("transform.scale", 0.94, 1, 0.18);
    pop.timing = ov::Timing::EaseOut;
    content.add_animation("agent-bubble-pop", pop);
  }
  plane().order_front(window);
}

}  // namespace tendril::macos::overlay_renderer
