#include "tendril/macos/input/keyboard.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

std::uint64_t modifier_flags(const std::vector<std::string>& modifiers) {
  std::uint64_t flags = 0;
  for (const auto& m : modifiers) {
    if (m == "cmd")
      flags |= dt::kFlagCommand;
    else if (m == "ctrl")
      flags |= dt::kFlagControl;
    else if (m == "alt")
      flags |= dt::kFlagOption;
    else if (m == "shift")
      flags |= dt::kFlagShift;
  }
  return flags;
}

void post_key_combo(dt::InputDevice& input, const KeyCombo& combo, pid_t target) {
  dt::InputEvent down;
  down.type = dt::InputEvent::Type::KeyDown;
  down.flags = modifier_flags(combo.modifiers);
  down.key = combo.key;
  down.target_pid = target;
  dt::InputEvent up = down;
  up.type = dt::InputEvent::Type::KeyUp;
  input.post(down);
  input.post(up);
}

}  // namespace tendril::macos
