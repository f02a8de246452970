#include "node_runtime/domains/computer_use/observe/surface_capture.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/computer_use/observe/screen_capture.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

std::optional<double> decimal(std::string_view text) {
  text = encoding::trim_unicode_white_space(text);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

}  // namespace

std::uint8_t screenshot_quality(const MethodParams& p) {
  auto given = p.count("quality");
  if (!given) given = p.count("screenshotQuality");
  if (!given) return kDefaultScreenshotQuality;
  return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*given, 30, 100));
}

CaptureFaces capture_faces(std::shared_ptr<const platform::NodePlatform> platform,
                           std::shared_ptr<const tendril::SystemAdapter> displays) {
  if (!displays) {
    if (auto adapter = tendril::macos::live_adapter()) displays = std::move(*adapter);
  }
  return {std::move(displays), std::move(platform)};
}

std::uint32_t display_index_of(std::string_view rest) {
  rest = encoding::trim_unicode_white_space(rest);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return n;
}

std::optional<CaptureSurface> region_surface(std::string_view target) {
  constexpr std::string_view kPrefix = "region:";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  std::vector<double> v;
  while (v.size() < 5) {
    const auto comma = target.find(',');
    auto part = decimal(target.substr(0, comma));
    if (!part) return std::nullopt;
    v.push_back(*part);
    if (comma == std::string_view::npos) break;
    target.remove_prefix(comma + 1);
  }
  if (v.size() != 4 || !(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
  return CaptureSurface{v[0], v[1], v[2], v[3]};
}

pelto::async::Task<NodeResult<EncodedScreenshot>> capture_surface(std::string target,
                                                                  std::uint64_t pixel_budget,
                                                                  CaptureFaces faces,
                                                                  std::uint32_t long_edge,
                                                                  std::uint8_t quality) {
  ScreenshotLimits limits;
  limits.quality = quality;
  limits.max_long_edge = long_edge;
  limits.max_total_pixels = pixel_budget;
  constexpr std::string_view kDisplay = "display:";
  if (target.empty() || target == "screen" || target.starts_with(kDisplay)) {
    if (!faces.displays) {
      co_return std::unexpected(NodeError::execution_failed("no display services on this host"));
    }
    const std::uint32_t index =
        target.starts_with(kDisplay) ? display_index_of(std::string_view(target).substr(8)) : 0;
    auto op = capture_display_task(faces.displays, {index, limits});
    co_return co_await std::move(op);
  }
  if (!faces.platform) {
    co_return std::unexpected(NodeError::execution_failed("no screenshot tool on this host"));
  }
  // The macOS platform answers every other target, "fullscreen" among them, with its
  // screenshot tool.
  CaptureSurface surface;
  if (auto region = region_surface(target)) {
    surface = *region;
  } else if (target == "fullscreen" && faces.displays) {
    if (auto b = faces.displays->main_display_bounds()) surface = {b->x, b->y, b->width, b->height};
  }
  auto shot = faces.platform->take_screenshot(target);
  auto bytes = co_await std::move(shot);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto op = screenshot_decode_task(std::move(*bytes), limits, surface);
  co_return co_await std::move(op);
}

std::string screenshot_hash(std::string_view bytes) { return encoding::sha256_hex(bytes); }

}  // namespace pelto::node_runtime::computer_use
