#pragma once
// Which privacy permissions this process holds: Accessibility, Screen Recording and the
// Automation of System Events, each asked of the system without a prompt.

#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

extern const std::string_view kAccessibilityGuide;
extern const std::string_view kScreenRecordingGuide;
extern const std::string_view kAutomationGuide;

AdapterResult<PermissionStatus> read_permission_status(const Deadline& d);

}  // namespace tendril::macos
