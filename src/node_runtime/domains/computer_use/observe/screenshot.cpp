#include "node_runtime/domains/computer_use/observe/screenshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelto::node_runtime::computer_use {

double screenshot_scale(std::uint32_t width, std::uint32_t height, const ScreenshotLimits& limits) {
  const double long_edge = std::max(width, height);
  const double area = static_cast<double>(width) * height;
  const double edge = limits.max_long_edge < long_edge ? limits.max_long_edge / long_edge : 1.0;
  const double pixels = static_cast<double>(limits.max_total_pixels) < area
                            ? std::sqrt(static_cast<double>(limits.max_total_pixels) / area)
                            : 1.0;
  return std::min({edge, pixels, 1.0});
}

NodeResult<EncodedScreenshot> screenshot_to_rgba(std::string rgba, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const ScreenshotLimits& limits) {
  if (width == 0 || height == 0) {
    return std::unexpected(NodeError::execution_failed("Screenshot has zero dimensions"));
  }
  // 4 x width x height in 128 bits: two 32-bit sides can overflow 64.
  const auto need = static_cast<unsigned __int128>(width) * height * 4;
  if (rgba.size() < need) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("RGBA buffer too small: got {} bytes, need {} for {}x{}", rgba.size(), need,
                    width, height)));
  }
  if (need > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(NodeError::execution_failed("Failed to wrap RGBA buffer into image"));
  }
  rgba.resize(static_cast<std::size_t>(need));
  return encode_screenshot_jpeg(desktop::RgbaImage{width, height, std::move(rgba)}, limits);
}

NodeResult<EncodedScreenshot> encode_screenshot_jpeg(desktop::RgbaImage image,
                                                     const ScreenshotLimits& limits) {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(NodeError::execution_failed("Screenshot has zero dimensions"));
  }
  const double scale = screenshot_scale(image.width, image.height, limits);
  const std::uint32_t source_width = image.width, source_height = image.height;
  if (scale < 1.0) {
    image = desktop::resize_triangle(image, scaled_side(scale, source_width),
                                     scaled_side(scale, source_height));
  }
  return encode_scaled_jpeg(std::move(image), source_width, source_height, scale, limits.quality);
}

std::uint32_t scaled_side(double scale, std::uint32_t v) {
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(scale * v)), 1);
}

NodeResult<EncodedScreenshot> encode_scaled_jpeg(desktop::RgbaImage scaled,
                                                 std::uint32_t source_width,
                                                 std::uint32_t source_height, double scale,
                                                 std::uint8_t quality) {
  EncodedScreenshot shot;
  shot.source_width = source_width;
  shot.source_height = source_height;
  shot.scale = scale;
  shot.width = scaled.width;
  shot.height = scaled.height;
  auto jpeg = desktop::encode_jpeg(scaled, std::clamp<int>(quality, 1, 100));
  if (!jpeg) {
    return std::unexpected(NodeError::execution_failed("JPEG encode failed: " + jpeg.error()));
  }
  shot.jpeg = std::move(*jpeg);
  return shot;
}

}  // namespace pelto::node_runtime::computer_use
