#pragma once
// What the computer-use tasks share: the accessibility-permission test and its refusal, the
// input engine for the main display, the scaling and JPEG encoding of screenshots under an
// edge and a pixel budget, and the pixel helpers of the annotator.

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/blocking.hpp"
#include "node_runtime/node_error.hpp"
#include "platform/desktop/image_codec.hpp"
#include "platform/desktop/input_engine.hpp"
#include "platform/desktop/permissions.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kAccessibilityRequired =
    "Accessibility permission required. Open System Settings → Privacy & Security → "
    "Accessibility and enable PeLto AI Studio.";

// The process's permissions, as the system answers them.
desktop::Permissions& permissions();

// Asks whether the process is trusted for accessibility; with `prompt` the system shows its
// permission prompt when it is not.
bool accessibility_trusted(bool prompt, desktop::Permissions& face = permissions());
// Whether the accessibility tree can be read: the automation engine started and the process
// is trusted for accessibility (asked without the prompt).
bool accessibility_available(desktop::Permissions& face = permissions());
// PermissionDenied with kAccessibilityRequired unless trusted; never prompts.
NodeResult<void> require_accessibility_permission(desktop::Permissions& face = permissions());

// The input engine of the main display, over the given faces or the live desktop's;
// ExecutionFailed "Failed to init automation engine: {}" when the display cannot be captured.
NodeResult<desktop::InputEngine> new_gui_engine(std::shared_ptr<desktop::DisplayServices> displays,
                                                std::shared_ptr<desktop::InputDevice> input);
NodeResult<desktop::InputEngine> new_gui_engine();

// A failed blocking task: Internal "Computer use task join error: {}".
NodeError task_join_error(std::string_view failure);

// Runs `f` on the blocking pool; a task that throws or cannot be queued becomes the join
// error. Cancellation of the awaiting invocation goes on up.
template <class F>
pelto::async::Task<std::invoke_result_t<F>> run_cu_task(F f) {
  std::exception_ptr failure;
  try {
    auto op = pelto::async::run_blocking(std::move(f));
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (pelto::async::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(task_join_error(pelto::async::describe_exception(failure)));
}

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

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};
// Writes the pixel when (x, y) lies on the image; any other point is ignored.
void put_pixel_clipped(desktop::RgbaImage& image, std::int64_t x, std::int64_t y, Rgba colour);

// True when `value` is an object whose member `key` is a number.
bool has_number_field(const nlohmann::json& value, std::string_view key);

}  // namespace pelto::node_runtime::computer_use
