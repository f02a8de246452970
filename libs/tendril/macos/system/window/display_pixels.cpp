#include "tendril/macos/system/window/display_pixels.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace tendril::macos {

namespace {

constexpr std::uint32_t kMaxListedDisplays = 16;

dt::DisplayId chosen_display(dt::DisplayServices& displays, std::uint32_t index) {
  if (index == 0) return displays.main_display_id();
  std::vector<dt::DisplayId> active;
  if (displays.active_display_list(kMaxListedDisplays, active) == dt::kCGErrorSuccess &&
      index < active.size()) {
    return active[index];
  }
  return displays.main_display_id();
}

std::unexpected<AdapterError> failed(std::string text) {
  return std::unexpected(message_error(text));
}

}  // namespace

AdapterResult<void> read_display_pixels(dt::DisplayServices& displays, std::uint32_t index,
                                        const std::function<void(const DisplayPixelRows&)>& use) {
  const dt::DisplayId display = chosen_display(displays, index);
  // Each reference releases what it holds when it goes, on every path.
  const dt::DisplayImageRef image = displays.display_create_image(display);
  if (image.is_null())
    return failed("CGDisplayCreateImage returned null (screen recording permission?)");
  const std::size_t width = dt::image_width(image), height = dt::image_height(image);
  const std::size_t stride = dt::image_bytes_per_row(image);
  const std::size_t bits = dt::image_bits_per_pixel(image);
  if (width == 0 || height == 0) return failed("CGDisplayCreateImage produced zero-sized image");
  if (bits != 32) {
    return failed(
        fmt::format("unexpected screenshot pixel format: {} bits/pixel (expected 32)", bits));
  }
  const dt::DataProviderRef provider = dt::image_data_provider(image);
  if (provider.is_null()) return failed("CGImage has no data provider");
  const dt::PixelDataRef data = dt::data_provider_copy_data(provider);
  if (data.is_null()) return failed("CGDataProviderCopyData returned null");
  const char* bytes = dt::data_bytes(data);
  const std::size_t length = dt::data_length(data);
  // Each row must also hold its pixels: a stride below 4 x width would read past the data.
  if (!bytes || length / height < stride || stride < width * 4) {
    return failed(fmt::format("screenshot pixel buffer too small: {} bytes for {}x{} stride {}",
                              length, width, height, stride));
  }
  const dt::Rect bounds = displays.display_bounds(display);
  use(DisplayPixelRows{bytes, stride, static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height),
                       Rect{bounds.x, bounds.y, bounds.width, bounds.height}});
  return {};
}

Rect main_display_bounds(dt::DisplayServices& displays) {
  const dt::Rect b = displays.display_bounds(displays.main_display_id());
  return {b.x, b.y, b.width, b.height};
}

double main_display_pixels_per_point(dt::DisplayServices& displays) {
  const auto main = displays.main_display_id();
  const auto points = displays.display_pixels_wide(main);
  const auto mode = displays.display_copy_mode(main);
  if (points == 0 || !mode) return 1.0;
  const double factor = static_cast<double>(mode->pixel_width) / static_cast<double>(points);
  return std::isfinite(factor) && factor >= 1 ? factor : 1.0;
}

}  // namespace tendril::macos
