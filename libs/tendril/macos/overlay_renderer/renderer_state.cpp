#include "tendril/macos/overlay_renderer/renderer_state.hpp"

namespace tendril::macos::overlay_renderer {

Renderer& r() {
  static Renderer state;
  return state;
}

ov::Plane& plane() { return ov::plane(); }

double H() { return plane().main_height(); }

Color TNColor(double red, double green, double blue, double alpha) {
  return {red, green, blue, alpha};
}

Color accent(double alpha) {
  const auto& s = r().style;
  return TNColor(s.accent_red, s.accent_green, s.accent_blue, alpha);
}

const TendrilCursorStyle& TNStyle() { return r().style; }

Rect grown(const Rect& rect, double by) {
  return {rect.x - by, rect.y - by, rect.width + 2 * by, rect.height + 2 * by};
}

// Top-left screen rectangle to the framework's, and back (the same formula).
Rect flipped(const Rect& rect) {
  return {rect.x, H() - rect.y - rect.height, rect.width, rect.height};
}

json rect_json(const Rect& rect) { return json::array({rect.x, rect.y, rect.width, rect.height}); }

void TNFreezeLayer(Layer& layer) {
  layer.null_actions.insert({"transform", "opacity", "position", "bounds", "hidden"});
}

std::shared_ptr<Window> TNWindow(std::string name, double x, double y, double w, double h) {
  auto window = plane().make_window(std::move(name), {x, y, w, h});
  window->opaque = false;
  window->has_shadow = false;
  window->ignores_mouse = true;
  window->released_when_closed = false;
  window->hides_on_deactivate = false;
  window->level = kOverlayLevel;
  window->collection_behavior =
      ov::kCollectionCanJoinAllSpaces | ov::kCollectionFullScreenAuxiliary;
  TNFreezeLayer(*window->content);
  return window;
}

// A window under the pointer's level holding one frozen layer of that name.
std::shared_ptr<Layer> make_under_window(std::shared_ptr<Window>& window, const std::string& name,
                                         double x, double y, double w, double h) {
  window = TNWindow(name, x, y, w, h);
  window->level = kUnderLevel;
  auto layer = std::make_shared<Layer>();
  layer->name = name;
  TNFreezeLayer(*layer);
  window->content->add_sublayer(layer);
  return layer;
}

void set_window_frame(Window& window, const Rect& frame) {
  window.frame = frame;
  window.content->set_frame({0, 0, frame.width, frame.height});
}

double backing_scale_of(const Window& window) {
  const dt::Scene scene = plane().desktop();
  const Rect at = flipped(window.frame);
  const double cx = at.x + at.width / 2, cy = at.y + at.height / 2;
  for (const auto& d : scene.displays) {
    if (cx >= d.bounds.x && cy >= d.bounds.y && cx < d.bounds.x + d.bounds.width &&
        cy < d.bounds.y + d.bounds.height)
      return d.scale;
  }
  const dt::Display* main = scene.main_display();
  return main ? main->scale : 1;
}

ov::Animation make_keyframe_animation(std::string key_path, std::vector<double> values,
                                      std::vector<double> key_times, double duration) {
  ov::Animation a;
  a.key_path = std::move(key_path);
  a.values = std::move(values);
  a.key_times = std::move(key_times);
  a.duration = duration;
  return a;
}

ov::Animation basic_animation(std::string key_path, double from, double to, double duration) {
  return make_keyframe_animation(std::move(key_path), {from, to}, {0, 1}, duration);
}

json animation_keys(const Layer& layer) {
  json keys = json::array();
  for (const auto& [key, a] : layer.animations()) keys.push_back(key);
  return keys;
}

}  // namespace tendril::macos::overlay_renderer
