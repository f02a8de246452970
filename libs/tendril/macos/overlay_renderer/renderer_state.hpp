#pragma once
// The renderer's one state (the windows and layers it made, the run being drawn, the drag it
// follows) and what every drawing shares: the plane, colours from the style, the flip between
// top-left and the framework's bottom-left points, overlay windows and animations.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/desktop/scene/overlay_plane.hpp"
#include "tendril/macos/overlay_renderer/overlay_records.hpp"
#include "tendril/macos/overlay_renderer/pointer_images.hpp"

namespace tendril::macos::overlay_renderer {

namespace dt = pelto::desktop;
using dt::Rect;
using nlohmann::json;
using ov::Color;
using ov::Layer;
using ov::Point;
using ov::Window;

inline constexpr int kOverlayLevel = 103;
inline constexpr int kUnderLevel = 102;
inline constexpr double kPointerWindow = 240;
inline constexpr Point kTipInWindow{88, 172};
inline constexpr double kRippleWindow = 108;
inline constexpr double kLabelPoints = 12.5;
inline constexpr int kMaxTrailSegments = 4096;
inline constexpr double kTrailFade = 0.9;
inline constexpr double kReleaseDelay = 0.35;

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

// The one renderer of this process, and the plane it draws into.
Renderer& r();
ov::Plane& plane();
// The main display's height, which converts top-left points to the framework's.
double H();

Color TNColor(double red, double green, double blue, double alpha);
Color accent(double alpha);
const TendrilCursorStyle& TNStyle();

Rect grown(const Rect& rect, double by);
// Top-left screen rectangle to the framework's, and back (the same formula).
Rect flipped(const Rect& rect);
json rect_json(const Rect& rect);

void TNFreezeLayer(Layer& layer);
// A borderless, click-through overlay window on every space, at the pointer's level.
std::shared_ptr<Window> TNWindow(std::string name, double x, double y, double w, double h);
// A window under the pointer's level holding one frozen layer of that name.
std::shared_ptr<Layer> make_under_window(std::shared_ptr<Window>& window, const std::string& name,
                                         double x, double y, double w, double h);
void set_window_frame(Window& window, const Rect& frame);
// The scale of the display under the window's centre, else the main display's.
double backing_scale_of(const Window& window);

ov::Animation make_keyframe_animation(std::string key_path, std::vector<double> values,
                                      std::vector<double> key_times, double duration);
ov::Animation basic_animation(std::string key_path, double from, double to, double duration);
json animation_keys(const Layer& layer);

}  // namespace tendril::macos::overlay_renderer
