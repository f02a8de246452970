#pragma once
// The client of the agent-cursor overlay: its controls, sent over the desktop's overlay channel.

#include "platform/desktop/overlay_channel.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

// A control that validates, as one JSON message; answers whether the channel took it. A control
// that does not validate is never sent and its failure is the answer.
AdapterResult<bool> control_cursor_overlay(pelto::desktop::OverlayChannel& channel,
                                           const CursorOverlayControl& control);

}  // namespace tendril::macos
