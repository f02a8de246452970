#pragma once
// Display and window captures rendered from a scene, as the window server hands them
// over: BGRA pixels in rows padded beyond 4 x width. The picture is a fixed pattern over
// each display (a colour ramp with a checkerboard) and each window filled with its colour
// under a darker title bar, so that crops and scaling can be checked pixel by pixel.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/desktop/image_codec.hpp"
#include "platform/desktop/scene.hpp"

namespace pelto::desktop {

struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::string bgra;
};

// The area `points` of the scene at `scale` pixels per point.
CapturedImage render_points(const Scene& scene, const Rect& points, double scale);
CapturedImage capture_display(const Scene& scene, const Display& display);
// The window alone, at the scale of the display under its top-left corner.
std::expected<CapturedImage, std::string> capture_window(const Scene& scene, std::uint32_t number);

// Drops the padding and swaps to RGBA.
RgbaImage to_rgba(const CapturedImage& image);

}  // namespace pelto::desktop
