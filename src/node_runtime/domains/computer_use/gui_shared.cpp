#include "node_runtime/domains/computer_use/gui_shared.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "platform/desktop/live_desktop.hpp"

namespace pelto::node_runtime::computer_use {

desktop::Permissions& permissions() { return *desktop::simulated_permissions(); }

bool accessibility_trusted(bool prompt, desktop::Permissions& face) {
  return face.accessibility_trusted(prompt);
}

bool accessibility_available(desktop::Permissions& face) {
  return accessibility_engine().has_value() && accessibility_trusted(false, face);
}

NodeResult<void> require_accessibility_permission(desktop::Permissions& face) {
  if (accessibility_trusted(false, face)) return {};
  return std::unexpected(NodeError::permission_denied(std::string(kAccessibilityRequired)));
}

NodeResult<desktop::InputEngine> new_gui_engine(std::shared_ptr<desktop::DisplayServices> displays,
                                                std::shared_ptr<desktop::InputDevice> input) {
  const auto start = pelto::clock::now();
  auto engine = desktop::InputEngine::create(std::move(displays), std::move(input));
  if (!engine) {
    return std::unexpected(
        NodeError::execution_failed("Failed to init automation engine: " + engine.error().message));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(pelto::clock::now() - start).count();
  pelto::log::get("computer_use/gui_shared")
      ->info("[cu] {} built in {}ms", desktop::InputEngine::kConstructorName, ms);
  return std::move(*engine);
}

NodeResult<desktop::InputEngine> new_gui_engine() {
  auto faces = desktop::live_desktop_faces();
  if (!faces) {
    return std::unexpected(
        NodeError::execution_failed("Failed to init automation engine: " + faces.error().message));
  }
  return new_gui_engine(faces->displays, faces->desktop);
}

NodeError task_join_error(std::string_view failure) {
  return NodeError::internal(fmt::format("Computer use task join error: {}", failure));
}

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

void put_pixel_clipped(desktop::RgbaImage& image, std::int64_t x, std::int64_t y, Rgba colour) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  char* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  p[0] = static_cast<char>(colour.r);
  p[1] = static_cast<char>(colour.g);
  p[2] = static_cast<char>(colour.b);
  p[3] = static_cast<char>(colour.a);
}

bool has_number_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_number();
}

}  // namespace pelto::node_runtime::computer_use
