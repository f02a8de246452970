#include "platform/desktop/scene/overlay_plane.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/clock/clock.hpp"
#include "common/files/files.hpp"
#include "platform/desktop/scene/capture.hpp"

namespace pelto::desktop::overlay {

namespace {

using nlohmann::json;

json rect_json(const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }

double bezier(double p1, double p2, double s) {
  const double u = 1 - s;
  return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

// The cubic timing curves of the framework: control points (x1, y1, x2, y2), solved for x.
double timed(Timing timing, double x) {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  switch (timing) {
    case Timing::Linear:
      return x;
    case Timing::EaseOut:
      x1 = 0, y1 = 0, x2 = 0.58, y2 = 1;
      break;
    case Timing::EaseInEaseOut:
      x1 = 0.42, y1 = 0, x2 = 0.58, y2 = 1;
      break;
  }
  double lo = 0, hi = 1, s = x;
  for (int i = 0; i < 60; ++i) {
    s = (lo + hi) / 2;
    (bezier(x1, x2, s) < x ? lo : hi) = s;
  }
  return bezier(y1, y2, s);
}

double keyframe_value(const Animation& a, double u) {
  const auto& v = a.values;
  if (v.empty()) return 0;
  if (v.size() == 1) return v.front();
  std::vector<double> times = a.key_times;
  if (times.size() != v.size()) {
    times.clear();
    for (std::size_t i = 0; i < v.size(); ++i)
      times.push_back(static_cast<double>(i) / static_cast<double>(v.size() - 1));
  }
  if (u <= times.front()) return v.front();
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    if (u <= times[i + 1]) {
      const double span = times[i + 1] - times[i];
      const double f = span > 0 ? (u - times[i]) / span : 1;
      return v[i] + (v[i + 1] - v[i]) * f;
    }
  }
  return v.back();
}

// The value an animation (or a part of its group) gives `key_path` at plane time `t`.
std::optional<double> evaluate(const Animation& a, const std::string& key_path, double t) {
  if (!(a.duration > 0)) return std::nullopt;
  double local = (t - a.begin) / a.duration;
  if (local < 0) return std::nullopt;
  if (local >= 1) {
    if (a.removed_on_completion || !a.fill_forwards) return std::nullopt;
    local = 1;
  }
  const double u = timed(a.timing, local);
  if (!a.parts.empty()) {
    std::optional<double> out;
    for (const auto& part : a.parts) {
      if (part.key_path == key_path) out = keyframe_value(part, timed(part.timing, u));
    }
    return out;
  }
  if (a.key_path != key_path) return std::nullopt;
  return keyframe_value(a, u);
}

// Source over, straight alpha.
void blend(RgbaImage& image, std::int64_t x, std::int64_t y, const Color& c, double coverage) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  const double sa = std::clamp(c.a * coverage, 0.0, 1.0);
  if (sa <= 0) return;
  auto* p = reinterpret_cast<unsigned char*>(image.pixels.data()) +
            (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
  const double da = p[3] / 255.0;
  const double oa = sa + da * (1 - sa);
  const double src[3] = {c.r, c.g, c.b};
  for (int k = 0; k < 3; ++k) {
    const double dc = p[k] / 255.0;
    const double out = (src[k] * sa + dc * da * (1 - sa)) / oa;
    p[k] = static_cast<unsigned char>(std::lround(std::clamp(out, 0.0, 1.0) * 255));
  }
  p[3] = static_cast<unsigned char>(std::lround(oa * 255));
}

// An axis-aligned map from a layer's coordinates (bottom-left origin) to the image's pixels.
struct Map {
  double sx = 1, bx = 0, sy = -1, by = 0;
  Point to_image(Point p) const { return {sx * p.x + bx, sy * p.y + by}; }
  Point to_local(double x, double y) const { return {(x - bx) / sx, (y - by) / sy}; }
};

double segment_distance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length = dx * dx + dy * dy;
  double f = length > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length : 0;
  f = std::clamp(f, 0.0, 1.0);
  return std::hypot(p.x - (a.x + f * dx), p.y - (a.y + f * dy));
}

bool inside_polygon(Point p, const std::vector<Point>& poly) {
  bool in = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point a = poly[i], b = poly[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

bool inside_rounded(Point p, const Rect& r, double radius) {
  if (p.x < r.x || p.y < r.y || p.x >= r.x + r.width || p.y >= r.y + r.height) return false;
  radius = std::min({radius, r.width / 2, r.height / 2});
  if (radius <= 0) return true;
  const double cx = std::clamp(p.x, r.x + radius, r.x + r.width - radius);
  const double cy = std::clamp(p.y, r.y + radius, r.y + r.height - radius);
  return std::hypot(p.x - cx, p.y - cy) <= radius;
}

// Paints every pixel whose centre `covered` accepts, inside the local box `box` grown by
// `grow`, once.
template <class Covered>
void paint(RgbaImage& image, const Map& map, Rect box, double grow, const Color& color,
           Covered covered) {
  const Point a = map.to_image({box.x - grow, box.y - grow});
  const Point b = map.to_image({box.x + box.width + grow, box.y + box.height + grow});
  const auto x0 = static_cast<std::int64_t>(std::max(0.0, std::floor(std::min(a.x, b.x))));
  const auto y0 = static_cast<std::int64_t>(std::max(0.0, std::floor(std::min(a.y, b.y))));
  const auto x1 =
      static_cast<std::int64_t>(std::min<double>(image.width, std::ceil(std::max(a.x, b.x))));
  const auto y1 =
      static_cast<std::int64_t>(std::min<double>(image.height, std::ceil(std::max(a.y, b.y))));
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const Point p = map.to_local(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      if (covered(p)) blend(image, x, y, color, 1);
    }
  }
}

Color with_alpha(Color c, double alpha) {
  c.a *= alpha;
  return c;
}

void draw_layer(RgbaImage& image, Layer& layer, const Map& parent, double alpha, double t) {
  if (layer.hidden) return;
  alpha *= std::clamp(layer.opacity_at(t), 0.0, 1.0);
  const double scale = layer.scale_at(t);
  const double sx = layer.scale_x * scale, sy = layer.scale_y * scale;
  const double w = layer.bounds.width, h = layer.bounds.height;
  // local to parent: position + S * (local - anchor * size)
  Map map;
  map.sx = parent.sx * sx;
  map.sy = parent.sy * sy;
  map.bx = parent.sx * (layer.position.x - sx * layer.anchor.x * w) + parent.bx;
  map.by = parent.sy * (layer.position.y - sy * layer.anchor.y * h) + parent.by;
  const Rect box{0, 0, w, h};
  if (alpha > 0) {
    if (layer.background) {
      paint(image, map, box, 0, with_alpha(*layer.background, alpha),
            [&](Point p) { return inside_rounded(p, box, layer.corner_radius); });
    }
    if (layer.contents && layer.contents->width > 0 && w > 0 && h > 0) {
      const RgbaImage& c = *layer.contents;
      const Point a = map.to_image({0, h}), b = map.to_image({w, 0});
      for (auto y = static_cast<std::int64_t>(std::max(0.0, std::floor(a.y)));
           y < std::min<double>(image.height, std::ceil(b.y)); ++y) {
        for (auto x = static_cast<std::int64_t>(std::max(0.0, std::floor(a.x)));
             x < std::min<double>(image.width, std::ceil(b.x)); ++x) {
          const Point p = map.to_local(x + 0.5, y + 0.5);
          if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) continue;
          const auto cx =
              std::min<std::size_t>(c.width - 1, static_cast<std::size_t>(p.x / w * c.width));
          const auto cy = std::min<std::size_t>(c.height - 1,
                                                static_cast<std::size_t>((h - p.y) / h * c.height));
          const auto* px =
              reinterpret_cast<const unsigned char*>(c.pixels.data()) + (cy * c.width + cx) * 4;
          blend(image, x, y, {px[0] / 255.0, px[1] / 255.0, px[2] / 255.0, px[3] / 255.0 * alpha},
                1);
        }
      }
    }
    for (const auto& piece : layer.path.pieces) {
      const bool fills = layer.fill && layer.fill->a > 0 && (piece.circle || piece.closed);
      Rect pb = Path{{piece}}.bounds();
      if (fills) {
        paint(image, map, pb, 0, with_alpha(*layer.fill, alpha), [&](Point p) {
          return piece.circle
                     ? std::hypot(p.x - piece.centre.x, p.y - piece.centre.y) <= piece.radius
                     : inside_polygon(p, piece.points);
        });
      }
      if (layer.stroke && layer.stroke->a > 0 && layer.line_width > 0) {
        const double half = layer.line_width / 2;
        if (piece.circle) {
          paint(image, map, pb, half, with_alpha(*layer.stroke, alpha), [&](Point p) {
            return std::abs(std::hypot(p.x - piece.centre.x, p.y - piece.centre.y) -
                            piece.radius) <= half;
          });
          continue;
        }
        // One pass over the piece's box, so overlapping segments blend once.
        const auto& pts = piece.points;
        paint(image, map, pb, half, with_alpha(*layer.stroke, alpha), [&](Point p) {
          const std::size_t n = pts.size();
          if (n == 1) return std::hypot(p.x - pts[0].x, p.y - pts[0].y) <= half;
          for (std::size_t i = 0; i + 1 < n; ++i) {
            if (segment_distance(p, pts[i], pts[i + 1]) <= half) return true;
          }
          return piece.closed && n > 2 && segment_distance(p, pts[n - 1], pts[0]) <= half;
        });
      }
    }
    if (layer.border && layer.border_width > 0) {
      const Rect inner{layer.border_width, layer.border_width, w - 2 * layer.border_width,
                       h - 2 * layer.border_width};
      paint(image, map, box, 0, with_alpha(*layer.border, alpha), [&](Point p) {
        return inside_rounded(p, box, layer.corner_radius) &&
               !inside_rounded(p, inner, layer.corner_radius - layer.border_width);
      });
    }
  }
  // Sublayers in the layer's own coordinates.
  for (const auto& sub : layer.sublayers) draw_layer(image, *sub, map, alpha, t);
}

std::string cut_to_width(const std::string& text, unsigned pixels, double width) {
  if (text_advance(text, pixels) <= width) return text;
  std::string cut = text;
  while (!cut.empty()) {
    // Drop whole UTF-8 sequences from the end.
    do {
      cut.pop_back();
    } while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xc0) == 0x80);
    if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xc0) == 0xc0) cut.pop_back();
    if (text_advance(cut + "\u2026", pixels) <= width) return cut + "\u2026";
  }
  return {};
}

unsigned font_pixels(double points) {
  return static_cast<unsigned>(std::clamp(std::lround(points), 1L, 512L));
}

}  // namespace

Rect Path::bounds() const {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& p : pieces) {
    if (p.circle) {
      x0 = std::min(x0, p.centre.x - p.radius);
      y0 = std::min(y0, p.centre.y - p.radius);
      x1 = std::max(x1, p.centre.x + p.radius);
      y1 = std::max(y1, p.centre.y + p.radius);
    }
    for (const auto& q : p.points) {
      x0 = std::min(x0, q.x);
      y0 = std::min(y0, q.y);
      x1 = std::max(x1, q.x);
      y1 = std::max(y1, q.y);
    }
  }
  if (x1 < x0) return {0, 0, -1, -1};
  return {x0, y0, x1 - x0, y1 - y0};
}

Path Path::translated(double dx, double dy) const {
  Path out = *this;
  for (auto& p : out.pieces) {
    p.centre = {p.centre.x + dx, p.centre.y + dy};
    for (auto& q : p.points) q = {q.x + dx, q.y + dy};
  }
  return out;
}

void Layer::set_frame(const Rect& frame) {
  bounds = {0, 0, frame.width, frame.height};
  position = {frame.x + anchor.x * frame.width, frame.y + anchor.y * frame.height};
}

Rect Layer::frame() const {
  return {position.x - anchor.x * bounds.width, position.y - anchor.y * bounds.height, bounds.width,
          bounds.height};
}

void Layer::add_sublayer(std::shared_ptr<Layer> layer) {
  if (!has_sublayer(layer.get())) sublayers.push_back(std::move(layer));
}

void Layer::remove_sublayer(const Layer* layer) {
  std::erase_if(sublayers, [&](const auto& l) { return l.get() == layer; });
}

bool Layer::has_sublayer(const Layer* layer) const {
  return std::any_of(sublayers.begin(), sublayers.end(),
                     [&](const auto& l) { return l.get() == layer; });
}

void Layer::add_animation(std::string key, Animation animation) {
  animation.begin = Plane::now();
  for (auto& part : animation.parts) part.begin = animation.begin;
  std::erase_if(animations_, [&](const auto& a) { return a.first == key; });
  animations_.emplace_back(std::move(key), std::move(animation));
}

std::optional<double> Layer::animated(const std::string& key_path, double t) {
  std::erase_if(animations_, [&](const auto& a) {
    return a.second.removed_on_completion && t - a.second.begin >= a.second.duration;
  });
  std::optional<double> out;
  for (const auto& [key, a] : animations_) {
    if (auto v = evaluate(a, key_path, t)) out = v;
  }
  return out;
}

double Layer::opacity_at(double t) { return animated("opacity", t).value_or(opacity); }
double Layer::scale_at(double t) { return animated("transform.scale", t).value_or(1.0); }

double TextField::fitting_height() const {
  return std::ceil(text_line_height(font_pixels(font_points * 10)) / 10.0);
}

double Plane::now() { return std::chrono::duration<double>(clock::now()).count(); }

std::shared_ptr<Window> Plane::make_window(std::string name, const Rect& frame) {
  auto w = std::make_shared<Window>();
  w->name = std::move(name);
  w->frame = frame;
  w->content = std::make_shared<Layer>();
  w->content->name = "content";
  w->content->set_frame({0, 0, frame.width, frame.height});
  windows_.push_back(w);
  return w;
}

void Plane::order_front(Window& window) {
  window.visible_ = true;
  window.order_ = next_order_++;
}

void Plane::order_out(Window& window) { window.visible_ = false; }

void Plane::release(const std::shared_ptr<Window>& window) {
  if (!window) return;
  window->visible_ = false;
  std::erase(windows_, window);
}

std::vector<std::shared_ptr<Window>> Plane::windows() const {
  auto out = windows_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->level != b->level ? a->level > b->level : a->order_ > b->order_;
  });
  return out;
}

Scene Plane::desktop() const {
  auto scene = current_scene();
  return scene ? std::move(*scene) : default_scene();
}

double Plane::main_height() const {
  const Scene scene = desktop();
  const Display* main = scene.main_display();
  return main ? main->bounds.height : 0;
}

bool Plane::dispatch_after(double delay, std::function<void()> block) {
  if (queue_.size() >= kMaxQueued) return false;
  queue_.push_back({now() + delay, std::move(block)});
  return true;
}

void Plane::run_due() {
  const double t = now();
  std::vector<Queued> due;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->due <= t) {
      due.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Queued& a, const Queued& b) { return a.due < b.due; });
  for (auto& q : due) q.block();
}

std::optional<std::filesystem::path> Plane::frame_log_file() {
  auto file = scene_file();
  if (!file) return std::nullopt;
  return file->parent_path() / (file->stem().string() + ".overlay.jsonl");
}

void Plane::log_frame(json extra) {
  auto file = frame_log_file();
  if (!file) return;
  json windows = json::array();
  for (const auto& w : this->windows()) {
    windows.push_back({{"name", w->name},
                       {"frame", rect_json(w->frame)},
                       {"alpha", w->alpha},
                       {"level", w->level},
                       {"visible", w->visible()}});
  }
  extra["t"] = now();
  extra["windows"] = std::move(windows);
  auto fd = files::open_append(*file, 0644);
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes)
    return;
  (void)files::write_fully(fd->get(),
                           extra.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

RgbaImage Plane::compose() {
  const Scene scene = desktop();
  const Display* main = scene.main_display();
  RgbaImage image;
  if (!main) return image;
  const double H = main->bounds.height;
  image.width = static_cast<std::uint32_t>(std::max(0.0, std::ceil(main->bounds.width)));
  image.height = static_cast<std::uint32_t>(std::max(0.0, std::ceil(H)));
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, '\0');
  const double t = now();
  auto order = windows();
  std::reverse(order.begin(), order.end());  // back to front
  for (const auto& w : order) {
    if (!w->visible() || w->alpha <= 0) continue;
    // Window coordinates to the image: x + frame x, H - (y + frame y).
    Map window{1, w->frame.x - main->bounds.x, -1, H - w->frame.y - main->bounds.y};
    draw_layer(image, *w->content, window, w->alpha, t);
    for (const auto& field : w->text_fields) {
      if (field->text.empty() || field->alpha <= 0) continue;
      const unsigned pixels = font_pixels(field->font_points);
      const std::string shown = cut_to_width(field->text, pixels, field->frame.width);
      const double advance = text_advance(shown, pixels);
      const Point top_left =
          window.to_image({field->frame.x, field->frame.y + field->frame.height});
      const auto x =
          static_cast<std::int64_t>(std::lround(top_left.x + (field->frame.width - advance) / 2));
      const auto top = static_cast<std::int64_t>(std::lround(top_left.y));
      const Color c = with_alpha(field->color, field->alpha * w->alpha);
      set_text_line(shown, x, top, top + static_cast<std::int64_t>(field->frame.height), pixels,
                    [&](std::int64_t px, std::int64_t py, unsigned coverage) {
                      blend(image, px, py, c, coverage / 255.0);
                    });
    }
  }
  return image;
}

DesktopResult<std::filesystem::path> Plane::write_image() {
  auto log = frame_log_file();
  if (!log) return std::unexpected(DesktopError::unavailable("no live desktop folder"));
  const auto stem = log->stem().string();  // "<name>.overlay"
  std::filesystem::path path;
  std::error_code ec;
  for (int n = 1; n <= kMaxImages && path.empty(); ++n) {
    auto candidate = log->parent_path() / (stem + "-" + std::to_string(n) + ".png");
    if (!std::filesystem::exists(candidate, ec)) path = std::move(candidate);
  }
  if (path.empty()) {
    return std::unexpected(DesktopError::too_large("the folder holds the most frame images kept"));
  }
  auto png = encode_png(compose());
  if (!png) return std::unexpected(DesktopError::failed(png.error()));
  if (auto written = files::write_atomic(path, *png); !written)
    return std::unexpected(DesktopError::io("cannot write " + path.string()));
  return path;
}

Plane& plane() {
  static Plane instance;
  return instance;
}

}  // namespace pelto::desktop::overlay
