#include "tendril/macos/overlay/overlay_client.hpp"

namespace tendril::macos {

AdapterResult<bool> control_cursor_overlay(pelto::desktop::OverlayChannel& channel,
                                           const CursorOverlayControl& control) {
  nlohmann::json message{{"action", "present"},
                         {"instruction", control.instruction},
                         {"motion", control.motion},
                         {"session_id", control.session_id},
                         {"style", control.style}};
  if (control.agent_id) message["agent_id"] = *control.agent_id;
  return channel.send_overlay_control(message.dump());
}

}  // namespace tendril::macos
