#pragma once
// The screenshots every observation, action and wait hands out: where their pixels lie on the
// desktop, the limits they are brought to, and their scaling and JPEG encoding under an edge
// and a pixel budget.

#include <cstdint>
#include <string>

#include "node_runtime/node_error.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::node_runtime::computer_use {

// Where a screenshot's pixels lie on the desktop: its top-left corner and size in points, so
// accessibility bounds (points) can be placed on its pixels.
struct CaptureSurface {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureSurface&) const = default;
};

struct ScreenshotLimits {
  std::uint8_t quality = 75;  // JPEG quality; 0 counts as 1, above 100 as 100
  std::uint32_t max_long_edge = 1280;
  std::uint64_t max_total_pixels = 1'150'000;
};

struct EncodedScreenshot {
  std::string jpeg;
  double scale = 1;                                   // encoded size / captured size, at most 1
  std::uint32_t width = 0, height = 0;                // encoded
  std::uint32_t source_width = 0, source_height = 0;  // captured
  CaptureSurface surface;
};

// The factor that brings width x height within the limits: min(1, L / long edge, sqrt(T / area)).
double screenshot_scale(std::uint32_t width, std::uint32_t height, const ScreenshotLimits& limits);

// A raw RGBA capture (rows packed, at least 4 x width x height bytes, taken over without a
// copy) scaled and encoded; the surface is left for the caller.
NodeResult<EncodedScreenshot> screenshot_to_rgba(std::string rgba, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const ScreenshotLimits& limits);
// An image already decoded, scaled down to the limits (triangle filter) and encoded as JPEG.
NodeResult<EncodedScreenshot> encode_screenshot_jpeg(desktop::RgbaImage image,
                                                     const ScreenshotLimits& limits);
// A side of `v` pixels at `scale`: max(round(scale x v), 1).
std::uint32_t scaled_side(double scale, std::uint32_t v);
// An image already brought to `scale` of its source size, encoded at the quality.
NodeResult<EncodedScreenshot> encode_scaled_jpeg(desktop::RgbaImage scaled,
                                                 std::uint32_t source_width,
                                                 std::uint32_t source_height, double scale,
                                                 std::uint8_t quality);

}  // namespace pelto::node_runtime::computer_use
