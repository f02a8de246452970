#include "tendril/macos/overlay_renderer/frames.hpp"

#include <chrono>

#include "common/clock/clock.hpp"

namespace tendril::macos::overlay_renderer {

namespace {

// What each frame shows, as the plane's frame log records it: every drawing's windows, layers and
// animations, the drag and the run.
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

}  // namespace

void TNPump() {
  plane().run_due();
  plane().log_frame(frame_record());
  pelto::clock::sleep_for(std::chrono::microseconds(500));
  plane().run_due();
}

}  // namespace tendril::macos::overlay_renderer
