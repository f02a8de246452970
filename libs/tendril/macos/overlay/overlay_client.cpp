#include "tendril/macos/overlay/overlay_client.hpp"

namespace tendril::macos {

AdapterResult<bool> control_cursor_overlay(pelto::desktop::OverlayChannel& channel,
                                           const CursorOverlayControl& control) {
  if (auto valid = validate_cursor_overlay_control(control); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return channel.send_overlay_control(encode_cursor_overlay_control(control));
}

}  // namespace tendril::macos
