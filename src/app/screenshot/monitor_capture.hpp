#pragma once
// Captures every display of the desktop for a region selection: the first 16 of the active
// display list, each converted to RGBA and encoded to PNG on a thread of its own.

#include <functional>
#include <memory>
#include <vector>

#include "app/screenshot/selection_state.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/scene/scene.hpp"

namespace pelto::app::screenshot {

inline constexpr std::size_t kMaxMonitors = 16;

// One display's image, or the capture facility's error.
using DisplayCapture =
    std::function<std::expected<desktop::CapturedImage, std::string>(const desktop::Display&)>;

framework::Result<std::vector<std::shared_ptr<MonitorCapture>>> capture_all_monitors(
    const desktop::Scene& scene, const DisplayCapture& capture);

}  // namespace pelto::app::screenshot
