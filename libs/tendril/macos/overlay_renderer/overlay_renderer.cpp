#include "tendril/macos/overlay_renderer/overlay_renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>

#include "common/clock/clock.hpp"
#include "common/encoding/encoding.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "tendril/macos/overlay_renderer/caret.hpp"
#include "tendril/macos/overlay_renderer/drag.hpp"
#include "tendril/macos/overlay_renderer/frames.hpp"
#include "tendril/macos/overlay_renderer/highlight.hpp"
#include "tendril/macos/overlay_renderer/pointer.hpp"
#include "tendril/macos/overlay_renderer/run.hpp"
#include "tendril/macos/overlay_renderer/trail.hpp"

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
