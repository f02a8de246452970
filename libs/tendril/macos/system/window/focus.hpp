#pragma once
// Bringing a window forward: raising its accessibility window and activating its application.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

AdapterResult<void> raise_window(const Platform& p, const WindowRecord& window, Deadline d);
// The application's focused window, else its main window.
AdapterResult<void> focus_application_window(const Platform& p, const ProcessTarget& target,
                                             Deadline d);

}  // namespace tendril::macos
