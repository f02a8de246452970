#pragma once
// Screenshots: PNG captures of a display or of one exact window made by the system's
// screencapture into a private folder, read back under strict size and format checks, and
// re-checked afterwards so that a capture of a display or window that changed meanwhile is never
// returned.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/subprocess.hpp"
#include "tendril/macos/system/window/displays.hpp"

namespace tendril::macos {

AdapterResult<ScreenshotImage> screenshot(const Platform& p, const ScreenshotTarget& target,
                                          const Deadline& deadline);
// The window without its shadow.
AdapterResult<ScreenshotImage> screenshot_window(const Platform& p, const WindowRecord& window,
                                                 const Deadline& deadline);

// The failure of a screencapture run that exited with a status other than 0.
AdapterError screencapture_failure(const SubprocessOutput& output);
// The capture file read back: a regular file, not a link, of 24 bytes to 64 MiB holding a PNG.
AdapterResult<ScreenshotImage> read_capture_png(const std::filesystem::path& file,
                                                const Deadline& deadline);

}  // namespace tendril::macos
