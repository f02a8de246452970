#include "platform/desktop/capture.hpp"

#include <algorithm>
#include <cmath>

namespace pelto::desktop {

namespace {

constexpr std::uint32_t kTitleBarPoints = 22;

void put(std::string& out, std::size_t at, std::uint32_t rgb) {
  out[at] = static_cast<char>(rgb & 0xff);
  out[at + 1] = static_cast<char>((rgb >> 8) & 0xff);
  out[at + 2] = static_cast<char>((rgb >> 16) & 0xff);
  out[at + 3] = static_cast<char>(0xff);
}

std::uint32_t darker(std::uint32_t rgb) { return ((rgb >> 1) & 0x7f7f7f); }

bool inside(const Rect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

std::uint32_t background(const Scene& scene, double x, double y) {
  const Display* on = nullptr;
  for (const auto& d : scene.displays) {
    if (inside(d.bounds, x, y)) {
      on = &d;
      break;
    }
  }
  if (!on) return 0;
  const auto r = static_cast<std::uint32_t>((x - on->bounds.x) * 255 / on->bounds.width);
  const auto g = static_cast<std::uint32_t>((y - on->bounds.y) * 255 / on->bounds.height);
  const bool dark =
      ((static_cast<long>(std::floor(x / 16)) + static_cast<long>(std::floor(y / 16))) & 1) != 0;
  const std::uint32_t b = dark ? 60 : 200;
  return (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | b;
}

std::uint32_t window_pixel(const SceneWindow& w, double y) {
  return y < w.bounds.y + kTitleBarPoints ? darker(w.color) : w.color;
}

CapturedImage blank(std::uint32_t width, std::uint32_t height) {
  CapturedImage image;
  image.width = width;
  image.height = height;
  image.bytes_per_row = ((width * 4 + 32) + 63) / 64 * 64;
  image.bgra.assign(std::size_t{image.bytes_per_row} * height, '\0');
  return image;
}

std::uint32_t pixels_for(double points, double scale) {
  return static_cast<std::uint32_t>(std::max(0.0, std::round(points * scale)));
}

}  // namespace

CapturedImage render_points(const Scene& scene, const Rect& points, double scale) {
  CapturedImage image = blank(pixels_for(points.width, scale), pixels_for(points.height, scale));
  std::vector<const SceneWindow*> shown;
  for (const auto& w : scene.windows) {
    if (w.on_screen) shown.push_back(&w);
  }
  for (std::uint32_t py = 0; py < image.height; ++py) {
    const double y = points.y + (py + 0.5) / scale;
    for (std::uint32_t px = 0; px < image.width; ++px) {
      const double x = points.x + (px + 0.5) / scale;
      std::uint32_t rgb = 0;
      bool covered = false;
      for (const SceneWindow* w : shown) {
        if (inside(w->bounds, x, y)) {
          rgb = window_pixel(*w, y);
          covered = true;
          break;
        }
      }
      if (!covered) rgb = background(scene, x, y);
      put(image.bgra, std::size_t{py} * image.bytes_per_row + std::size_t{px} * 4, rgb);
    }
  }
  return image;
}

CapturedImage capture_display(const Scene& scene, const Display& display) {
  return render_points(scene, display.bounds, display.scale);
}

std::expected<CapturedImage, std::string> capture_window(const Scene& scene, std::uint32_t number) {
  const SceneWindow* window = nullptr;
  for (const auto& w : scene.windows) {
    if (w.number == number) window = &w;
  }
  if (!window) return std::unexpected("no window " + std::to_string(number));
  double scale = 1;
  if (const Display* main = scene.main_display()) scale = main->scale;
  for (const auto& d : scene.displays) {
    if (inside(d.bounds, window->bounds.x, window->bounds.y)) scale = d.scale;
  }
  CapturedImage image =
      blank(pixels_for(window->bounds.width, scale), pixels_for(window->bounds.height, scale));
  for (std::uint32_t py = 0; py < image.height; ++py) {
    const std::uint32_t rgb = window_pixel(*window, window->bounds.y + (py + 0.5) / scale);
    for (std::uint32_t px = 0; px < image.width; ++px) {
      put(image.bgra, std::size_t{py} * image.bytes_per_row + std::size_t{px} * 4, rgb);
    }
  }
  return image;
}

RgbaImage to_rgba(const CapturedImage& image) {
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const char* src = image.bgra.data() + std::size_t{y} * image.bytes_per_row;
    char* dst = out.pixels.data() + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
  return out;
}

}  // namespace pelto::desktop
