#pragma once
// The channel to the agent-cursor overlay: accepts one control message.

#include <string>

namespace pelto::desktop {

class OverlayChannel {
 public:
  virtual ~OverlayChannel() = default;
  virtual bool send_overlay_control(const std::string& message) = 0;
};

}  // namespace pelto::desktop
