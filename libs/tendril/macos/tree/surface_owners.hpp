#pragma once
// The system processes that present the shell surfaces (the Dock and the menu-bar extras), and
// the signal baseline: the applications of a query, their windows and the transient surfaces
// they show now, against which later observations are compared.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// The owner's application-level target, from one capture of the running applications.
AdapterResult<WindowRecord> lookup_shell_surface_owner(const Platform& p, SurfaceKind surface,
                                                       Instant until);
AdapterResult<WindowRecord> shell_surface_owner(const Platform& p, SurfaceKind surface, Deadline d);
// The menus, sheets, popovers and alerts the applications show now, each application checked to
// be the instance its record names.
AdapterResult<std::vector<OwnerSurface>> owner_surfaces(const Platform& p,
                                                        const std::vector<AppRecord>& applications,
                                                        Deadline d);
AdapterResult<SignalBaseline> signal_baseline(const Platform& p, const BaselineQuery& query,
                                              Deadline d);

}  // namespace tendril::macos
