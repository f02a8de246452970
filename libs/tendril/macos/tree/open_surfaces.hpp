#pragma once
// The open surfaces after an action: the open menus and the focused window's sheets, alerts
// and popovers.

#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<std::vector<ReportSurface>> focused_window_surface(const Platform& p,
                                                                 const ProcessTarget& target,
                                                                 Deadline d);

}  // namespace tendril::macos
