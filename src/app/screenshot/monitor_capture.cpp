#include "app/screenshot/monitor_capture.hpp"

#include <cmath>
#include <thread>

#include "app/screenshot/png_encode.hpp"
#include "common/log/log.hpp"

namespace pelto::app::screenshot {

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::screenshot"); }

struct Encoded {
  std::shared_ptr<MonitorCapture> monitor;
  desktop::CapturedImage capture;  // converted on the monitor's own thread
  std::size_t index = 0;
  std::expected<std::string, std::string> png = std::unexpected(std::string());
  bool panicked = false;
};

}  // namespace

framework::Result<std::vector<std::shared_ptr<MonitorCapture>>> capture_all_monitors(
    const desktop::Scene& scene, const DisplayCapture& capture) {
  if (scene.displays.empty()) return std::unexpected("No monitors detected");
  std::vector<Encoded> captured;
  const auto count = std::min(scene.displays.size(), kMaxMonitors);
  for (std::size_t index = 0; index < count; ++index) {
    const auto& display = scene.displays[index];
    // The mode's pixel width over the width in points, as the platform reports both.
    const auto points_wide = static_cast<float>(std::trunc(display.bounds.width));
    const auto pixels_wide = static_cast<float>(std::lround(display.bounds.width * display.scale));
    double scale = points_wide > 0 ? static_cast<double>(pixels_wide / points_wide) : 0.0;
    if (!(scale > 0)) scale = 1.0;
    auto image = capture(display);
    if (!image) {
      logger()->warn("[screenshot] skip monitor {}: capture_image: {}", index, image.error());
      continue;
    }
    auto m = std::make_shared<MonitorCapture>();
    m->scale_factor = scale;
    m->physical_width = image->width;
    m->physical_height = image->height;
    m->logical_origin_x = std::round(scale * std::trunc(display.bounds.x)) / scale;
    m->logical_origin_y = std::round(scale * std::trunc(display.bounds.y)) / scale;
    m->logical_width = m->physical_width / scale;
    m->logical_height = m->physical_height / scale;
    captured.push_back({std::move(m), std::move(*image), index});
  }
  if (captured.empty()) return std::unexpected("All monitors failed to capture");

  std::vector<std::thread> threads;
  threads.reserve(captured.size());
  for (auto& entry : captured) {
    threads.emplace_back([&entry] {
      try {
        // The conversion runs here too, so every monitor's work is parallel.
        entry.monitor->pixels = rgba_from_capture(std::move(entry.capture));
        const auto& pixels = entry.monitor->pixels;
        auto png = encode_png_rgba(pixels.pixels, pixels.width, pixels.height);
        entry.png = png ? std::expected<std::string, std::string>(std::move(*png))
                        : std::unexpected("png encode: " + png.error());
      } catch (...) {
        entry.panicked = true;
      }
    });
  }
  std::vector<std::shared_ptr<MonitorCapture>> monitors;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    auto& entry = captured[i];
    if (entry.panicked) {
      logger()->warn("[screenshot] monitor encode thread panicked");
      continue;
    }
    if (!entry.png) {
      logger()->warn("[screenshot] skip monitor {} (encode): {}", entry.index, entry.png.error());
      continue;
    }
    entry.monitor->png = std::move(*entry.png);
    monitors.push_back(std::move(entry.monitor));
  }
  if (monitors.empty()) return std::unexpected("All monitors failed to encode");
  return monitors;
}

}  // namespace pelto::app::screenshot
