#pragma once
// Closing one exact process instance: session-critical processes are refused, the instance is
// resolved from its pid and token, the workspace is asked to terminate it only while its launch
// date still names that instance, and the close is reported once that very instance is gone.

#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// loginwindow, WindowServer, Dock, launchd and Finder, also as one "."-separated piece of a
// name (com.apple.dock), in any case.
bool is_session_critical_process(std::string_view name);

AdapterResult<OperationReport> close_application(const Platform& p, const CloseTarget& target,
                                                 bool force, Deadline d);

}  // namespace tendril::macos
