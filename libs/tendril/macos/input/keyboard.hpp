#pragma once
// Keyboard input: a key combination posted as one key-down and one key-up with its modifier
// flags.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/input.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

// The flags of "cmd", "ctrl", "alt" and "shift"; other names add none.
std::uint64_t modifier_flags(const std::vector<std::string>& modifiers);
// To the process `target`, or to the whole session for 0.
void post_key_combo(pelto::desktop::InputDevice& input, const KeyCombo& combo, pid_t target);

}  // namespace tendril::macos
