#pragma once
// The system processes that present the shell surfaces: the Dock and the menu-bar extras.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

AdapterResult<WindowRecord> shell_surface_owner(const Platform& p, SurfaceKind surface, Deadline d);

}  // namespace tendril::macos
