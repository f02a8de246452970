#include "node_runtime/domains/computer_use/observe/screen_capture.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

auto logger() { return pelto::log::get("node_runtime::computer_use"); }

std::int64_t elapsed_ms(pelto::clock::Nanos since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - since).count();
}

NodeError failed(std::string text) { return NodeError::execution_failed(std::move(text)); }

// BGRA rows `stride` bytes apart into packed RGBA with alpha 255.
void bgra_rows_to_rgba(const char* source, std::size_t stride, std::uint32_t width,
                       std::uint32_t height, char* out) {
  for (std::uint32_t y = 0; y < height; ++y) {
    const char* row = source + std::size_t{y} * stride;
    char* dst = out + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + std::size_t{x} * 4, 4);
      // Little-endian words: B G R A in, R G B 255 out.
      const std::uint32_t q =
          ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
      std::memcpy(dst + std::size_t{x} * 4, &q, 4);
    }
  }
}

// The display's rows handed to `use` while the adapter holds them; its failures in their own
// words.
NodeResult<void> with_display_rows(
    const tendril::SystemAdapter& displays, std::uint32_t display_index,
    const std::function<void(const tendril::DisplayPixelRows&)>& use) {
  auto read = displays.read_display_pixels(display_index, use);
  if (!read) return std::unexpected(failed(read.error().message));
  return {};
}

CaptureSurface surface_of(const tendril::Rect& bounds) {
  return {bounds.x, bounds.y, bounds.width, bounds.height};
}

}  // namespace

NodeResult<DisplayPixels> capture_display_pixels(const tendril::SystemAdapter& displays,
                                                 std::uint32_t display_index) {
  DisplayPixels out;
  auto read = with_display_rows(displays, display_index, [&](const tendril::DisplayPixelRows& raw) {
    out.image.width = raw.width;
    out.image.height = raw.height;
    out.image.pixels.resize(std::size_t{raw.width} * raw.height * 4);
    bgra_rows_to_rgba(raw.bgra, raw.stride, raw.width, raw.height, out.image.pixels.data());
    out.surface = surface_of(raw.bounds);
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

NodeResult<EncodedScreenshot> capture_display(const tendril::SystemAdapter& displays,
                                              const CaptureRequest& request) {
  const auto start = pelto::clock::now();
  pelto::clock::Nanos captured{};
  desktop::RgbaImage image;
  std::uint32_t width = 0, height = 0;
  double scale = 1;
  CaptureSurface surface;
  // The display's image is released before the encoding.
  auto read =
      with_display_rows(displays, request.display_index, [&](const tendril::DisplayPixelRows& raw) {
        captured = pelto::clock::now();
        width = raw.width;
        height = raw.height;
        surface = surface_of(raw.bounds);
        scale = screenshot_scale(width, height, request.limits);
        if (scale < 1.0) {
          // Scaled straight from the display's rows: a whole-size RGBA copy of a large display
          // would cost more than the scaling itself.
          image =
              desktop::resize_triangle_bgra(raw.bgra, raw.stride, width, height,
                                            scaled_side(scale, width), scaled_side(scale, height));
        } else {
          image = {width, height, std::string(std::size_t{width} * height * 4, '\0')};
          bgra_rows_to_rgba(raw.bgra, raw.stride, width, height, image.pixels.data());
        }
      });
  if (!read) return std::unexpected(read.error());
  const std::int64_t capture_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(captured - start).count();
  auto shot = encode_scaled_jpeg(std::move(image), width, height, scale, request.limits.quality);
  if (!shot) return std::unexpected(shot.error());
  shot->surface = surface;
  auto log = logger();
  if (log->should_log(spdlog::level::info)) {
    log->info("[cu-timing] cg capture={}ms scale+jpeg={}ms ({}x{} -> {}x{})", capture_ms,
              elapsed_ms(captured), shot->source_width, shot->source_height, shot->width,
              shot->height);
  }
  return shot;
}

pelto::async::Task<NodeResult<EncodedScreenshot>> capture_display_task(
    std::shared_ptr<const tendril::SystemAdapter> displays, CaptureRequest request) {
  auto task = run_cu_task(
      [displays = std::move(displays), request] { return capture_display(*displays, request); });
  co_return co_await std::move(task);
}

pelto::async::Task<NodeResult<EncodedScreenshot>> screenshot_decode_task(std::string bytes,
                                                                         ScreenshotLimits limits,
                                                                         CaptureSurface surface) {
  auto task =
      run_cu_task([bytes = std::move(bytes), limits, surface]() -> NodeResult<EncodedScreenshot> {
        auto image = desktop::decode_image(bytes);
        if (!image) return std::unexpected(failed("Image decode failed: " + image.error()));
        auto shot = encode_screenshot_jpeg(std::move(*image), limits);
        if (shot) shot->surface = surface;
        return shot;
      });
  co_return co_await std::move(task);
}

pelto::async::Task<NodeResult<EncodedScreenshot>> rgba_encode_task(std::string rgba,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   ScreenshotLimits limits,
                                                                   CaptureSurface surface) {
  auto task = run_cu_task([rgba = std::move(rgba), width, height, limits,
                           surface]() mutable -> NodeResult<EncodedScreenshot> {
    const auto start = pelto::clock::now();
    auto shot = screenshot_to_rgba(std::move(rgba), width, height, limits);
    if (!shot) return shot;
    shot->surface = surface;
    auto log = logger();
    if (log->should_log(spdlog::level::info)) {
      log->info("[cu-timing] rgba scale+jpeg={}ms ({}x{} -> {}x{})", elapsed_ms(start),
                shot->source_width, shot->source_height, shot->width, shot->height);
    }
    return shot;
  });
  co_return co_await std::move(task);
}

}  // namespace pelto::node_runtime::computer_use
