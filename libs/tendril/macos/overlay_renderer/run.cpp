#include "tendril/macos/overlay_renderer/run.hpp"

#include <chrono>
#include <string>

#include "common/clock/clock.hpp"
#include "tendril/macos/overlay_renderer/frames.hpp"
#include "tendril/macos/overlay_renderer/highlight.hpp"
#include "tendril/macos/overlay_renderer/label.hpp"
#include "tendril/macos/overlay_renderer/pointer.hpp"
#include "tendril/macos/overlay_renderer/ripple.hpp"

namespace tendril::macos::overlay_renderer {

namespace {

// The run's label: whether it has one, whether its text changed, the bubble's frame around it
// and whether the bubble, already showing that text, follows the pointer on its way.
struct RunLabel {
  bool shown = false;
  bool changed = false;
  bool follows = false;
  Rect bubble;
};

// The windows made on the first run, the style and the pointer's image applied, the pointer in
// front.
void show_pointer(const TendrilCursorRunParams& params) {
  Renderer& s = r();
  if (!s.pointer_window) {
    make_pointer_layer();
    make_label_window();
    TNRippleWindow();
  }
  apply_overlay_style();
  if (params.flags & kTendrilCursorArrowFirst) select_pointer_image(pointer_target(), 0);
  apply_pointer_image(pointer_target());
  plane().order_front(*s.pointer_window);
}

RunLabel place_label(const TendrilCursorRunParams& params, double h) {
  Renderer& s = r();
  RunLabel label;
  label.shown = params.label && *params.label && params.label_width > 0;
  const std::string text = params.label ? params.label : "";
  label.changed = text != s.label_field->text;
  s.label_field->text = text;
  if (!label.shown || label.changed) plane().order_out(*s.label_window);
  label.bubble = grown({params.label_x, h - params.label_y - params.label_height,
                        params.label_width, params.label_height},
                       8);
  if (label.shown) layout_label_bubble(params.label_width, params.label_height);
  label.follows = label.shown && !label.changed && s.label_window->visible();
  return label;
}

// The points before the first click point are travelled; all of them without one.
std::uint64_t travelled_points(const TendrilCursorPoint* points, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (points[i].z > 0) return i;
  }
  return count;
}

// The pointer through the travelled points, one frame each, a step apart; it points once it
// reaches the end when the run asks for that.
void travel(const TendrilCursorPoint* points, std::uint64_t animated,
            const TendrilCursorPoint& last, const RunLabel& label,
            const TendrilCursorRunParams& params) {
  Renderer& s = r();
  bool point_pending = (params.flags & kTendrilCursorPointAtEnd) != 0;
  for (std::uint64_t i = 0; i < animated; ++i) {
    const TendrilCursorPoint& p = points[i];
    s.run_frame["point"] = i;
    place_pointer_window(p.x, p.y);
    if (point_pending && p.x == last.x && p.y == last.y) {
      select_pointer_image(pointer_target(), 1);
      point_pending = false;
    }
    if (label.follows) {
      s.label_window->frame.x = label.bubble.x + p.x - last.x;
      s.label_window->frame.y = label.bubble.y - p.y + last.y;
    }
    TNPump();
    if (i + 1 < animated)
      pelto::clock::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(params.step_interval)));
  }
}

// What shows once the pointer stands: the ripple of a click, the highlight, the bubble, and the
// pointer's image released back to the arrow.
void finish(bool click, const RunLabel& label, const TendrilCursorRunParams& params, double h) {
  Renderer& s = r();
  if (click) TNRipplePlay(*s.ripple_window);
  if ((params.flags & kTendrilCursorShowHighlight) &&
      !(params.flags & kTendrilCursorReduceMotion)) {
    TNHighlightShow(params.highlight_x - 5, h - params.highlight_y - params.highlight_height - 5,
                    params.highlight_width + 10, params.highlight_height + 10,
                    params.highlight_duration);
  }
  if (label.shown) {
    TNShowBubble(*s.label_field, label.changed && !(params.flags & kTendrilCursorReduceMotion),
                 label.bubble);
  } else {
    plane().order_out(*s.label_window);
  }
  if (params.flags & kTendrilCursorReleaseAfter)
    release_pointer_image(s.pointer_window, s.pointer_layer, kReleaseDelay, style_size,
                          pointer_backing_scale);
}

}  // namespace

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
  show_pointer(params);
  const RunLabel label = place_label(params, h);

  const TendrilCursorPoint& last = points[count - 1];
  s.ripple_window->frame.x = last.x - kRippleWindow / 2;
  s.ripple_window->frame.y = h - last.y - kRippleWindow / 2;

  const std::uint64_t animated = travelled_points(points, count);
  s.run_frame = {{"n", ++s.runs},
                 {"points", count},
                 {"animated", animated},
                 {"flags", params.flags},
                 {"step", params.step_interval}};
  travel(points, animated, last, label, params);
  s.run_frame = nullptr;
  finish(animated < count, label, params, h);
  (void)plane().write_image();
  return true;
}

}  // namespace tendril::macos::overlay_renderer
