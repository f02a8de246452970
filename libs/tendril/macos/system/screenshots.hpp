#pragma once
// Displays and screenshots: the active displays as the display face lists them, and PNG
// captures of a display or of one exact window made by the system's screencapture into a
// private folder, read back under strict size and format checks, and re-checked afterwards so
// that a capture of a display or window that changed meanwhile is never returned.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

namespace tendril::macos {

// A display as the active list gives it: its place in that list and its id beside what the
// adapter reports.
struct RawDisplay {
  DisplayInfo info;
  std::size_t position = 0;
  std::uint32_t display_id = 0;
};

// The active displays in the system's list order.
AdapterResult<std::vector<RawDisplay>> active_displays(dt::DisplayServices& displays,
                                                       const Deadline& deadline);
// In caller order, the main display first, then by ascending id.
AdapterResult<std::vector<DisplayInfo>> list_displays(const Platform& p, const Deadline& deadline);
AdapterResult<ScreenshotImage> screenshot(const Platform& p, const ScreenshotTarget& target,
                                          const Deadline& deadline);
// The window without its shadow.
AdapterResult<ScreenshotImage> screenshot_window(const Platform& p, const WindowRecord& window,
                                                 const Deadline& deadline);

// The index into `displays` of the display that holds the larger part of `window`, else the
// main one, else the first.
AdapterResult<std::size_t> window_display(const std::vector<DisplayInfo>& displays,
                                          const WindowRecord& window);
// The failure of a screencapture run that exited with a status other than 0.
AdapterError screencapture_failure(const SubprocessOutput& output);
// The capture file read back: a regular file, not a link, of 24 bytes to 64 MiB holding a PNG.
AdapterResult<ScreenshotImage> read_capture_png(const std::filesystem::path& file,
                                                const Deadline& deadline);

}  // namespace tendril::macos
