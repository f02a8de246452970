#include "node_runtime/domains/computer_use/screen_capture.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

constexpr std::uint32_t kMaxListedDisplays = 16;

auto logger() { return pelto::log::get("node_runtime::computer_use"); }

std::int64_t elapsed_ms(pelto::clock::Nanos since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - since).count();
}

NodeError failed(std::string text) { return NodeError::execution_failed(std::move(text)); }

desktop::DisplayId choose_display(desktop::DisplayServices& displays, std::uint32_t index) {
  if (index == 0) return displays.main_display_id();
  std::vector<desktop::DisplayId> active;
  if (displays.active_display_list(kMaxListedDisplays, active) == desktop::kCGErrorSuccess &&
      index < active.size()) {
    return active[index];
  }
  return displays.main_display_id();
}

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

}  // namespace

NodeResult<DisplayPixels> capture_display_pixels(desktop::DisplayServices& displays,
                                                 std::uint32_t display_index) {
  const desktop::DisplayId display = choose_display(displays, display_index);
  desktop::DisplayImageRef image = displays.display_create_image(display);
  if (image.is_null()) {
    return std::unexpected(
        failed("CGDisplayCreateImage returned null (screen recording permission?)"));
  }
  const std::size_t width = desktop::image_width(image), height = desktop::image_height(image);
  const std::size_t stride = desktop::image_bytes_per_row(image);
  const std::size_t bits = desktop::image_bits_per_pixel(image);
  if (width == 0 || height == 0) {
    return std::unexpected(failed("CGDisplayCreateImage produced zero-sized image"));
  }
  if (bits != 32) {
    return std::unexpected(failed(
        fmt::format("unexpected screenshot pixel format: {} bits/pixel (expected 32)", bits)));
  }
  desktop::DataProviderRef provider = desktop::image_data_provider(image);
  if (provider.is_null()) return std::unexpected(failed("CGImage has no data provider"));
  desktop::PixelDataRef data = desktop::data_provider_copy_data(provider);
  if (data.is_null()) return std::unexpected(failed("CGDataProviderCopyData returned null"));
  const char* bytes = desktop::data_bytes(data);
  const std::size_t length = desktop::data_length(data);
  // Each row must also hold its pixels: a stride below 4 x width would read past the data.
  if (!bytes || length / height < stride || stride < width * 4) {
    return std::unexpected(
        failed(fmt::format("screenshot pixel buffer too small: {} bytes for {}x{} stride {}",
                           length, width, height, stride)));
  }
  DisplayPixels out;
  out.image.width = static_cast<std::uint32_t>(width);
  out.image.height = static_cast<std::uint32_t>(height);
  out.image.pixels.resize(width * height * 4);
  bgra_rows_to_rgba(bytes, stride, out.image.width, out.image.height, out.image.pixels.data());
  data.release();
  provider.release();
  image.release();
  const desktop::Rect bounds = displays.display_bounds(display);
  out.surface = {bounds.x, bounds.y, bounds.width, bounds.height};
  return out;
}

NodeResult<EncodedScreenshot> capture_display(desktop::DisplayServices& displays,
                                              const CaptureRequest& request) {
  const auto start = pelto::clock::now();
  auto pixels = capture_display_pixels(displays, request.display_index);
  if (!pixels) return std::unexpected(pixels.error());
  const auto captured = pelto::clock::now();
  const std::int64_t capture_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(captured - start).count();
  auto shot = encode_screenshot_jpeg(std::move(pixels->image), request.limits);
  if (!shot) return std::unexpected(shot.error());
  shot->surface = pixels->surface;
  auto log = logger();
  if (log->should_log(spdlog::level::info)) {
    log->info("[cu-timing] cg capture={}ms scale+jpeg={}ms ({}x{} -> {}x{})", capture_ms,
              elapsed_ms(captured), shot->source_width, shot->source_height, shot->width,
              shot->height);
  }
  return shot;
}

pelto::async::Task<NodeResult<EncodedScreenshot>> capture_display_task(
    std::shared_ptr<desktop::DisplayServices> displays, CaptureRequest request) {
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
