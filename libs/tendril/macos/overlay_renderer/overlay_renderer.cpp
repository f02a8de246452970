#include "tendril/macos/overlay_renderer/overlay_renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>

#include "common/clock/clock.hpp"
#include "common/encoding/encoding.hpp"
#include "platform/desktop/capture.hpp"
#include "platform/desktop/overlay_plane.hpp"
#include "tendril/macos/overlay_renderer/pointer_images.hpp"

// The records cross from the overlay process's control code as they are laid out here.
static_assert(sizeof(TendrilCursorPoint) == 24);
static_assert(offsetof(TendrilCursorRunParams, label) == 8);
static_assert(offsetof(TendrilCursorRunParams, highlight_duration) == 80);
static_assert(offsetof(TendrilCursorRunParams, flags) == 88);
static_assert(sizeof(TendrilCursorStyle) == 80);
static_assert(sizeof(TendrilScreenInfo) == 48);

namespace tendril::macos::overlay_renderer {

namespace {

namespace dt = pelto::desktop;
using dt::Rect;
using nlohmann::json;
using ov::Color;
using ov::Layer;
using ov::Point;
using ov::Window;

constexpr int kOverlayLevel = 103;
constexpr int kUnderLevel = 102;
constexpr double kPointerWindow = 240;
constexpr Point kTipInWindow{88, 172};
constexpr double kRippleWindow = 108;
constexpr double kLabelPoints = 12.5;
constexpr int kMaxTrailSegments = 4096;
constexpr double kTrailFade = 0.9;
constexpr double kReleaseDelay = 0.35;

struct Renderer {
  TendrilCursorStyle style{1.0, 1.0, 1.0, 0.07, 0.07, 0.09, 0.26, 0.6, 1.0, 1.0};
  // Made by the first run, released by stop.
  std::shared_ptr<Window> pointer_window, label_window, ripple_window;
  std::shared_ptr<Layer> pointer_layer, rim, fill, pill;
  std::shared_ptr<ov::TextField> label_field;
  std::shared_ptr<Layer> ripple[3];
  // Made on first use, released by their stops.
  std::shared_ptr<Window> highlight_window, caret_window, trail_window;
  std::shared_ptr<Layer> highlight_layer, caret_layer, trail_layer;
  double highlight_duration = 0;
  ov::Path trail_path;
  Point trail_last;
  int trail_segments = 0;
  Rect trail_clip{0, 0, -1, -1};
  // The run being drawn, for the records of its frames: which run, its points and flags, and
  // the point placed; null between runs.
  std::uint64_t runs = 0;
  json run_frame;
  // Drag following.
  bool armed = false, trail = false, started = false;
  double start_deadline = 0, limit = 0;
  Point last_mouse;
};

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

double style_size() { return r().style.size; }
double pointer_backing_scale() {
  return r().pointer_window ? backing_scale_of(*r().pointer_window) : 1;
}

PointerTarget pointer_target() {
  return {*r().pointer_window, *r().pointer_layer, style_size(), pointer_backing_scale()};
}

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

Rect intersect(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width);
  const double y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {0, 0, -1, -1};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool empty(const Rect& rect) { return !(rect.width > 0 && rect.height > 0); }

void TNTrailStop() {
  Renderer& s = r();
  if (s.trail_layer) s.trail_layer->remove_all_animations();
  plane().release(s.trail_window);
  s.trail_window.reset();
  s.trail_layer.reset();
  s.trail_path = {};
  s.trail_clip = {0, 0, -1, -1};
  s.trail_segments = 0;
}

void relayout_trail() {
  Renderer& s = r();
  const Rect frame = intersect(grown(s.trail_path.bounds(), 10), grown(s.trail_clip, 10));
  if (empty(frame)) return;
  if (!s.trail_window) {
    s.trail_layer =
        make_under_window(s.trail_window, "trail", frame.x, frame.y, frame.width, frame.height);
    s.trail_layer->fill = s.trail_layer->stroke = accent(0.9);
    s.trail_layer->line_width = 4;
    s.trail_layer->round_caps = s.trail_layer->round_joins = true;
    s.trail_layer->shadow_color = accent(1);
    s.trail_layer->shadow_opacity = 0.45;
    s.trail_layer->shadow_radius = 6;
  }
  set_window_frame(*s.trail_window, frame);
  s.trail_layer->set_frame({0, 0, frame.width, frame.height});
  s.trail_layer->path = s.trail_path.translated(-frame.x, -frame.y);
  plane().order_front(*s.trail_window);
}

ov::Subpath dot_at(Point p) {
  ov::Subpath circle;
  circle.circle = true;
  circle.centre = p;
  circle.radius = 4;
  return circle;
}

void TNTrailBegin(double x, double y) {
  Renderer& s = r();
  Rect all{0, 0, -1, -1};
  for (const auto& screen : plane().desktop().screens) {
    const Rect& f = screen.frame;
    if (empty(all)) {
      all = f;
      continue;
    }
    const double x0 = std::min(all.x, f.x), y0 = std::min(all.y, f.y);
    const double x1 = std::max(all.x + all.width, f.x + f.width);
    const double y1 = std::max(all.y + all.height, f.y + f.height);
    all = {x0, y0, x1 - x0, y1 - y0};
  }
  TNTrailStop();
  s.trail_clip = all;
  if (empty(all)) return;
  s.trail_path.pieces = {dot_at({x, y})};
  s.trail_last = {x, y};
  s.trail_segments = 1;
  relayout_trail();
}

void TNTrailAppend(double x, double y) {
  Renderer& s = r();
  if (s.trail_segments == 0) return;
  if (std::hypot(x - s.trail_last.x, y - s.trail_last.y) < 2) return;
  auto& pieces = s.trail_path.pieces;
  if (s.trail_segments >= kMaxTrailSegments) {
    // The path keeps its size; its end follows the pointer.
    if (!pieces.empty() && !pieces.back().circle) pieces.back().points.back() = {x, y};
    s.trail_last = {x, y};
    relayout_trail();
    return;
  }
  if (pieces.empty() || pieces.back().circle || pieces.back().points.back() != s.trail_last)
    pieces.push_back(ov::Subpath{false, {}, 0, {s.trail_last}, false});
  pieces.back().points.push_back({x, y});
  s.trail_last = {x, y};
  ++s.trail_segments;
  relayout_trail();
}

void TNTrailFinish(double duration) {
  Renderer& s = r();
  if (!s.trail_layer) return;
  s.trail_path.pieces.push_back(dot_at(s.trail_last));
  relayout_trail();
  s.trail_layer->remove_all_animations();
  auto fade = make_keyframe_animation("opacity", {1, 1, 0}, {0, 0.55, 1}, duration);
  fade.removed_on_completion = false;
  fade.fill_forwards = true;
  fade.timing = ov::Timing::EaseInEaseOut;
  s.trail_layer->add_animation("agent-drag-trail-fade", fade);
}

json animation_keys(const Layer& layer) {
  json keys = json::array();
  for (const auto& [key, a] : layer.animations()) keys.push_back(key);
  return keys;
}

json frame_record() {
  Renderer& s = r();
  const double t = ov::Plane::now();
  json record = json::object();
  if (s.pointer_window) {
    const Window& w = *s.pointer_window;
    record["pointer"] = {{"tip", {w.frame.x + kTipInWindow.x, H() - w.frame.y - kTipInWindow.y}},
                         {"scale", s.pointer_layer->scale_x},
                         {"arrow", !s.pointer_layer->hidden},
                         {"image", pointer_image_record()}};
  } else {
    record["pointer"] = nullptr;
  }
  if (s.label_window) {
    Layer& content = *s.label_window->content;
    const Rect pill = s.pill->frame();
    record["label"] = {
        {"text", s.label_field->text},
        {"pill", rect_json(flipped({s.label_window->frame.x + pill.x,
                                    s.label_window->frame.y + pill.y, pill.width, pill.height}))},
        {"opacity", content.opacity_at(t)},
        {"scale", content.scale_at(t)},
        {"animations", animation_keys(content)}};
  }
  if (s.ripple_window) {
    json layers = json::array();
    for (const auto& layer : s.ripple) {
      layers.push_back({{"name", layer->name},
                        {"opacity", layer->opacity_at(t)},
                        {"scale", layer->scale_at(t)},
                        {"animations", animation_keys(*layer)}});
    }
    const Rect& f = s.ripple_window->frame;
    record["ripple"] = {{"centre", {f.x + f.width / 2, H() - f.y - f.height / 2}},
                        {"layers", std::move(layers)}};
  }
  record["highlight"] = nullptr;
  if (s.highlight_layer) {
    const Rect& f = s.highlight_window->frame;
    const Rect l = s.highlight_layer->frame();
    record["highlight"] = {{"rect", rect_json(flipped({f.x + l.x, f.y + l.y, l.width, l.height}))},
                           {"duration", s.highlight_duration},
                           {"opacity", s.highlight_layer->opacity_at(t)},
                           {"scale", s.highlight_layer->scale_at(t)},
                           {"animations", animation_keys(*s.highlight_layer)}};
  }
  record["caret"] = nullptr;
  if (s.caret_window) record["caret"] = {{"rect", rect_json(flipped(s.caret_window->frame))}};
  record["trail"] = nullptr;
  if (s.trail_layer) {
    record["trail"] = {{"segments", s.trail_segments},
                       {"last", {s.trail_last.x, H() - s.trail_last.y}},
                       {"rect", rect_json(flipped(s.trail_window->frame))},
                       {"opacity", s.trail_layer->opacity_at(t)},
                       {"animations", animation_keys(*s.trail_layer)}};
  }
  record["drag"] = {{"armed", s.armed}, {"started", s.started}};
  record["run"] = s.run_frame;
  return record;
}

void TNPump() {
  plane().run_due();
  plane().log_frame(frame_record());
  pelto::clock::sleep_for(std::chrono::microseconds(500));
  plane().run_due();
}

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

void hide_run_windows() {
  Renderer& s = r();
  for (const auto& w : {s.pointer_window, s.label_window, s.ripple_window}) {
    if (w) plane().order_out(*w);
  }
}

bool run(const TendrilCursorPoint* points, std::uint64_t count,
         const TendrilCursorRunParams& params) {
  Renderer& s = r();
  plane().become_accessory();
  const double h = H();
  if (!s.pointer_window) {
    make_pointer_layer();
    make_label_window();
    TNRippleWindow();
  }
  apply_overlay_style();
  if (params.flags & kTendrilCursorArrowFirst) select_pointer_image(pointer_target(), 0);
  apply_pointer_image(pointer_target());
  plane().order_front(*s.pointer_window);

  const bool has_label = params.label && *params.label && params.label_width > 0;
  const std::string text = params.label ? params.label : "";
  const bool changed = text != s.label_field->text;
  s.label_field->text = text;
  if (!has_label || changed) plane().order_out(*s.label_window);
  const Rect bubble = grown({params.label_x, h - params.label_y - params.label_height,
                             params.label_width, params.label_height},
                            8);
  if (has_label) layout_label_bubble(params.label_width, params.label_height);
  const bool follows = has_label && !changed && s.label_window->visible();

  const TendrilCursorPoint& last = points[count - 1];
  s.ripple_window->frame.x = last.x - kRippleWindow / 2;
  s.ripple_window->frame.y = h - last.y - kRippleWindow / 2;

  std::uint64_t animated = count;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (points[i].z > 0) {
      animated = i;
      break;
    }
  }
  const bool click = animated < count;
  bool point_pending = (params.flags & kTendrilCursorPointAtEnd) != 0;
  s.run_frame = {{"n", ++s.runs},
                 {"points", count},
                 {"animated", animated},
                 {"flags", params.flags},
                 {"step", params.step_interval}};
  for (std::uint64_t i = 0; i < animated; ++i) {
    const TendrilCursorPoint& p = points[i];
    s.run_frame["point"] = i;
    place_pointer_window(p.x, p.y);
    if (point_pending && p.x == last.x && p.y == last.y) {
      select_pointer_image(pointer_target(), 1);
      point_pending = false;
    }
    if (follows) {
      s.label_window->frame.x = bubble.x + p.x - last.x;
      s.label_window->frame.y = bubble.y - p.y + last.y;
    }
    TNPump();
    if (i + 1 < animated)
      pelto::clock::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(params.step_interval)));
  }
  s.run_frame = nullptr;
  if (click) TNRipplePlay(*s.ripple_window);
  if ((params.flags & kTendrilCursorShowHighlight) &&
      !(params.flags & kTendrilCursorReduceMotion)) {
    TNHighlightShow(params.highlight_x - 5, h - params.highlight_y - params.highlight_height - 5,
                    params.highlight_width + 10, params.highlight_height + 10,
                    params.highlight_duration);
  }
  if (has_label) {
    TNShowBubble(*s.label_field, changed && !(params.flags & kTendrilCursorReduceMotion), bubble);
  } else {
    plane().order_out(*s.label_window);
  }
  if (params.flags & kTendrilCursorReleaseAfter)
    release_pointer_image(s.pointer_window, s.pointer_layer, kReleaseDelay, style_size,
                          pointer_backing_scale);
  (void)plane().write_image();
  return true;
}

}  // namespace

}  // namespace tendril::macos::overlay_renderer

using namespace tendril::macos::overlay_renderer;

extern "C" {

void tendril_cursor_overlay_style(const TendrilCursorStyle* style) {
  if (style) r().style = *style;
}

bool tendril_cursor_overlay_image(int slot, const char* path, double hotspot_x, double hotspot_y) {
  return configure_pointer_image(slot, path, hotspot_x, hotspot_y);
}

bool tendril_cursor_overlay_run(const TendrilCursorPoint* points, std::uint64_t count,
                                const TendrilCursorRunParams* params) {
  if (!points || count == 0 || !params || !(params->step_interval > 0)) return false;
  try {
    return run(points, count, *params);
  } catch (const std::exception&) {
    r().run_frame = nullptr;
    return false;
  }
}

void tendril_cursor_overlay_show() {
  Renderer& s = r();
  if (!s.pointer_window) return;
  plane().order_front(*s.pointer_window);
  if (!s.label_field->text.empty()) plane().order_front(*s.label_window);
}

void tendril_cursor_overlay_hide() {
  cancel_drag();
  TNCaretStop();
  hide_run_windows();
  TNHighlightStop();
  TNTrailStop();
}

void tendril_cursor_overlay_rest() {
  Renderer& s = r();
  for (double alpha = 1.0; alpha > 0; alpha -= 0.08) {
    for (const auto& w : {s.pointer_window, s.label_window}) {
      if (w) w->alpha = alpha;
    }
    TNPump();
    pelto::clock::sleep_for(std::chrono::milliseconds(12));
  }
  for (const auto& w : {s.pointer_window, s.label_window}) {
    if (!w) continue;
    plane().order_out(*w);
    w->alpha = 1;
  }
  TNCaretStop();
  TNTrailStop();
}

void tendril_cursor_overlay_stop() {
  Renderer& s = r();
  cancel_drag();
  hide_run_windows();
  TNHighlightStop();
  TNCaretStop();
  TNTrailStop();
  for (const auto& w : {s.pointer_window, s.label_window, s.ripple_window}) plane().release(w);
  s.pointer_window.reset();
  s.pointer_layer.reset();
  s.rim.reset();
  s.fill.reset();
  s.label_window.reset();
  s.label_field.reset();
  s.pill.reset();
  s.ripple_window.reset();
  for (auto& layer : s.ripple) layer.reset();
}

void tendril_cursor_overlay_idle() {
  follow_drag();
  TNPump();
}

void tendril_cursor_overlay_drag_begin(bool trail, double, double) {
  Renderer& s = r();
  try {
    cancel_drag();
    s.armed = true;
    s.trail = trail;
    const double now = ov::Plane::now();
    s.start_deadline = now + 1;
    s.limit = now + 95;
  } catch (const std::exception&) {
    cancel_drag();
  }
}

void tendril_cursor_overlay_drag_end(bool place, double x, double y) {
  Renderer& s = r();
  if (!s.armed) return;
  try {
    if (!place) {
      cancel_drag();
      return;
    }
    if (s.pointer_window) place_pointer_window(x, y);
    if (s.trail) {
      TNTrailAppend(x, H() - y);
      TNTrailFinish(kTrailFade);
    }
    s.armed = false;
  } catch (const std::exception&) {
    cancel_drag();
  }
}

bool tendril_cursor_overlay_drag_active() { return r().armed; }

void tendril_cursor_overlay_caret(double x, double y, double width, double height) {
  if (!r().pointer_window) return;
  TNCaretShow(x, H() - y - height, width, height);
  TNPump();
}

void tendril_cursor_overlay_caret_clear() { TNCaretStop(); }

void tendril_cursor_overlay_caret_follow(bool visible, double x, double y, double width,
                                         double height) {
  if (!TNCaretShowing()) return;
  if (visible) {
    tendril_cursor_overlay_caret(x, y, width, height);
    return;
  }
  TNCaretStop();
  TNPump();
}

double tendril_cursor_overlay_label_width(const char* label) {
  if (!label || !pelto::encoding::is_valid_utf8(label)) return 0;
  // Measured at ten times the size, so the half point of the font's size counts.
  return std::ceil(pelto::desktop::text_advance(label, static_cast<unsigned>(kLabelPoints * 10)) /
                   10.0);
}

bool tendril_cursor_overlay_initial_point(double* point) {
  if (!point) return false;
  const auto scene = plane().desktop();
  if (scene.screens.empty()) return false;
  const Rect v = flipped(scene.screens.front().visible_frame);
  point[0] = v.x + v.width / 2;
  point[1] = v.y + v.height / 2;
  return true;
}

bool tendril_cursor_overlay_screen(TendrilScreenInfo* info, double x, double y) {
  if (!info) return false;
  try {
    const auto scene = plane().desktop();
    for (const auto& screen : scene.screens) {
      const Rect f = flipped(screen.frame);
      if (!(x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height)) continue;
      const Rect v = flipped(screen.visible_frame);
      *info = {v.x,
               v.y,
               v.width,
               v.height,
               std::clamp(screen.refresh_hz > 0 ? screen.refresh_hz : 60.0, 60.0, 120.0),
               scene.reduce_motion ? 1.0 : 0.0};
      return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // extern "C"
