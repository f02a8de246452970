#pragma once
// The overlay plane: a stand-in for the window system's borderless windows and their layer
// trees, as the agent cursor's renderer uses them. Windows keep their frame (in the
// framework's bottom-left coordinates), level, alpha, visibility, collection behaviour and
// mouse handling; layers keep their geometry (bounds, anchor point, position, a scale
// transform), a path of circles and polylines with fill and stroke, background, border,
// corner radius, shadow, opacity, contents raster and the property actions set to null.
// Animations are kept as their descriptors (key path, values, key times, duration, timing,
// fill mode) and evaluated at a frame's time, which is the process clock's (common/clock), so
// a test clock drives them.
//
// The plane answers what its renderer reads of the desktop from the desktop as this process
// sees it (current_scene: an overlay child reads its parent's live desktop), and writes beside
// the live desktop's scene file: "<name>.overlay.jsonl", one JSON frame record per line, and
// "<name>.overlay-<n>.png", the plane composed over a clear image of the main display, one
// point to a pixel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/faces/desktop_error.hpp"
#include "platform/desktop/scene/scene.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::desktop::overlay {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// sRGB components and alpha, each 0 to 1.
struct Color {
  double r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// One piece of a path: a circle, or a polyline (closed or open). Only closed pieces fill.
struct Subpath {
  bool circle = false;
  Point centre;
  double radius = 0;
  std::vector<Point> points;
  bool closed = false;
};

struct Path {
  std::vector<Subpath> pieces;
  // The box around every point and circle; empty (w or h below 0) for no path.
  Rect bounds() const;
  Path translated(double dx, double dy) const;
};

enum class Timing { Linear, EaseOut, EaseInEaseOut };

// A basic animation is a keyframe animation of two values at key times 0 and 1; a group holds
// its parts, which run for the group's duration.
struct Animation {
  std::string key_path;  // "opacity" or "transform.scale"; empty for a group
  std::vector<double> values;
  std::vector<double> key_times;
  double duration = 0.25;  // seconds
  Timing timing = Timing::Linear;
  bool removed_on_completion = true;
  bool fill_forwards = false;
  std::vector<Animation> parts;
  double begin = 0;  // plane time (seconds) when added
};

class Layer {
 public:
  std::string name;  // for the frame record
  Rect bounds;       // origin 0, 0; the size matters
  Point anchor{0.5, 0.5};
  Point position;
  double scale_x = 1, scale_y = 1;  // the transform: a scale about the anchor point
  Path path;
  std::optional<Color> fill, stroke;
  double line_width = 1;
  bool round_joins = false, round_caps = false;
  std::optional<Color> background;
  std::optional<Color> border;
  double border_width = 0;
  double corner_radius = 0;
  Color shadow_color{0, 0, 0, 1};
  double shadow_opacity = 0, shadow_radius = 3;
  Point shadow_offset{0, -3};
  std::optional<Path> shadow_path;
  double opacity = 1;
  bool hidden = false;
  bool rasterized = false;
  std::set<std::string> null_actions;  // properties that change without implicit animation
  std::shared_ptr<const RgbaImage> contents;
  double contents_scale = 1;
  std::vector<std::shared_ptr<Layer>> sublayers;

  // The frame in the parent's coordinates, from bounds, anchor and position (no transform).
  void set_frame(const Rect& frame);
  Rect frame() const;
  void add_sublayer(std::shared_ptr<Layer> layer);
  void remove_sublayer(const Layer* layer);
  bool has_sublayer(const Layer* layer) const;
  void add_animation(std::string key, Animation animation);
  void remove_all_animations() { animations_.clear(); }
  const std::vector<std::pair<std::string, Animation>>& animations() const { return animations_; }
  // Opacity and scale with the animations applied at plane time `t`; animations that ended
  // and are removed on completion are dropped.
  double opacity_at(double t);
  double scale_at(double t);

 private:
  // The animated value of `key_path` at `t`, if an animation sets it.
  std::optional<double> animated(const std::string& key_path, double t);
  std::vector<std::pair<std::string, Animation>> animations_;
};

// A text field of a window's content view, drawn in DejaVu Sans on one line, centred and cut
// at the tail.
struct TextField {
  Rect frame;  // in the content view, bottom-left origin
  std::string text;
  double alpha = 1;
  Color color{1, 1, 1, 1};
  double font_points = 13;
  // The fitting height of one line in the font, rounded up.
  double fitting_height() const;
};

// Window levels as the framework numbers them.
inline constexpr int kCollectionCanJoinAllSpaces = 1;
inline constexpr int kCollectionFullScreenAuxiliary = 256;

class Window {
 public:
  std::string name;
  Rect frame;  // bottom-left screen coordinates
  int level = 0;
  double alpha = 1;
  bool opaque = true, has_shadow = true, ignores_mouse = false;
  bool released_when_closed = true, hides_on_deactivate = true;
  int collection_behavior = 0;
  std::shared_ptr<Layer> content;  // the content view's layer
  std::vector<std::shared_ptr<TextField>> text_fields;
  bool visible() const { return visible_; }

 private:
  friend class Plane;
  bool visible_ = false;
  std::uint64_t order_ = 0;  // higher is in front within a level
};

class Plane {
 public:
  // Plane time: seconds on the process clock.
  static double now();

  // A borderless window with a layer-backed content view of its size.
  std::shared_ptr<Window> make_window(std::string name, const Rect& frame);
  // Shows the window in front of the others of its level.
  void order_front(Window& window);
  void order_out(Window& window);
  // The window is no longer the plane's.
  void release(const std::shared_ptr<Window>& window);
  // Front to back: by level, then by order.
  std::vector<std::shared_ptr<Window>> windows() const;

  void become_accessory() { accessory_ = true; }
  bool accessory() const { return accessory_; }

  // The desktop as this process sees it; the default scene when it cannot be read.
  Scene desktop() const;
  // The main display's height in points (0 without one).
  double main_height() const;

  // A block run on the main queue once `delay` seconds have passed; the queue holds at most
  // kMaxQueued blocks and drops what comes past that.
  static constexpr std::size_t kMaxQueued = 1024;
  bool dispatch_after(double delay, std::function<void()> block);
  // Runs the blocks that are due.
  void run_due();

  // The record of every window (front to back) with `extra` members, appended to the frame
  // log; the log stops growing at kMaxLogBytes.
  static constexpr std::uintmax_t kMaxLogBytes = 64ull << 20;
  void log_frame(nlohmann::json extra);
  // The visible windows composed over a clear image of the main display.
  RgbaImage compose();
  // compose() written as the first "<name>.overlay-<n>.png" not yet there, n up to kMaxImages;
  // its path. Unavailable without a live desktop's folder, TooLarge once the folder holds
  // kMaxImages, Io when the image cannot be written.
  static constexpr int kMaxImages = 256;
  DesktopResult<std::filesystem::path> write_image();

  // Where the plane writes; none without a live desktop's folder.
  static std::optional<std::filesystem::path> frame_log_file();

 private:
  std::vector<std::shared_ptr<Window>> windows_;
  std::uint64_t next_order_ = 1;
  bool accessory_ = false;
  struct Queued {
    double due;
    std::function<void()> block;
  };
  std::vector<Queued> queue_;
};

// The process's plane (the overlay child has one main thread that touches it).
Plane& plane();

}  // namespace pelto::desktop::overlay
