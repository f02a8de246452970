#pragma once
// The root element of an observation, as its surface asks: the window, the focused window,
// a window's sheet, popover or alert, the open menu, the menu bar, the Dock or the extras; or
// an element of an earlier observation, once its saved process identity and handle pass.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<dt::AxRef> observation_root(const Platform& p, const ObservationRequest& request,
                                          Instant until);

}  // namespace tendril::macos
