#pragma once
// Screenshots of a named surface, as observation, finding, acting and the waits take them and
// compare them by hash: the JPEG quality a request asks for, the capture of a target text
// (the main display, one display, or what the platform's screenshot tool captures, such as a
// region) brought to the limits as JPEG, and the hash.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::platform {
class NodePlatform;
}

namespace pelto::node_runtime::computer_use {

inline constexpr std::uint8_t kDefaultScreenshotQuality = 75;

// `quality`, else `screenshotQuality`, when a non-negative integer, clamped to 30..100; else 75.
std::uint8_t screenshot_quality(const MethodParams& params);

// What a capture reaches: the displays through the automation library's adapter, and the
// platform's screenshot tool for other targets.
struct CaptureFaces {
  std::shared_ptr<const tendril::SystemAdapter> displays;
  std::shared_ptr<const platform::NodePlatform> platform;
};
// The given displays (the live desktop's adapter when null) and platform.
CaptureFaces capture_faces(std::shared_ptr<const platform::NodePlatform> platform,
                           std::shared_ptr<const tendril::SystemAdapter> displays = nullptr);

// "screen" or "" the main display; "display:N" display N (N trimmed, an optional "+", an
// unsigned 32-bit decimal; anything else the main display); any other text ("fullscreen", a
// region) the platform's screenshot, decoded and encoded again. Every path scales to the limits
// and encodes at `quality`; the result names the surface it shows in points (unknown for a
// target the platform interprets on its own, such as "window").
pelto::async::Task<NodeResult<EncodedScreenshot>> capture_surface(std::string target,
                                                                  std::uint64_t pixel_budget,
                                                                  CaptureFaces faces,
                                                                  std::uint32_t long_edge,
                                                                  std::uint8_t quality);

// The SHA-256 of the bytes in 64 lower-case hexadecimal digits.
std::string screenshot_hash(std::string_view bytes);

// The display index of a "display:" target's rest; 0 when it does not read.
std::uint32_t display_index_of(std::string_view rest);
// The rectangle of a "region:x,y,w,h" target in points, when it reads.
std::optional<CaptureSurface> region_surface(std::string_view target);

}  // namespace pelto::node_runtime::computer_use
