#include "tendril/macos/overlay_renderer/trail.hpp"

#include <algorithm>
#include <cmath>

namespace tendril::macos::overlay_renderer {

namespace {

Rect intersect(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width);
  const double y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {0, 0, -1, -1};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool empty(const Rect& rect) { return !(rect.width > 0 && rect.height > 0); }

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

}  // namespace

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

}  // namespace tendril::macos::overlay_renderer
