#pragma once
// Screenshots of an observation: a display captured through the automation library's adapter and
// brought to the observation's limits as JPEG, and the two tasks that do the same for an
// encoded image file and for a raw RGBA buffer. Each runs on the blocking pool.

#include <cstdint>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/domains/computer_use/observe/screenshot.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::computer_use {

struct CaptureRequest {
  // 0: the main display; N: entry N of the active list when it has one, else the main display.
  std::uint32_t display_index = 0;
  ScreenshotLimits limits;
};

// The chosen display's pixels as packed RGBA, with the display's place in points.
struct DisplayPixels {
  desktop::RgbaImage image;
  CaptureSurface surface;
};

// Blocking: the display's image copied row by row (its rows may be padded) into RGBA; the
// image and its data are released on every path.
NodeResult<DisplayPixels> capture_display_pixels(const tendril::SystemAdapter& displays,
                                                 std::uint32_t display_index);
// Blocking: the capture scaled and encoded, and its surface; logs the timing line.
NodeResult<EncodedScreenshot> capture_display(const tendril::SystemAdapter& displays,
                                              const CaptureRequest& request);
pelto::async::Task<NodeResult<EncodedScreenshot>> capture_display_task(
    std::shared_ptr<const tendril::SystemAdapter> displays, CaptureRequest request);

// An encoded image file (PNG or JPEG by its signature) decoded, scaled and encoded; the
// caller names the surface it shows.
pelto::async::Task<NodeResult<EncodedScreenshot>> screenshot_decode_task(std::string bytes,
                                                                         ScreenshotLimits limits,
                                                                         CaptureSurface surface);
// A raw RGBA buffer (rows packed) scaled and encoded; logs the timing line on success.
pelto::async::Task<NodeResult<EncodedScreenshot>> rgba_encode_task(std::string rgba,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   ScreenshotLimits limits,
                                                                   CaptureSurface surface);

}  // namespace pelto::node_runtime::computer_use
