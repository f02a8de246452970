#pragma once
// Keyboard input: a key combination as one key-down and one key-up of its virtual key code,
// the modifiers as the flags of both (never pressed as keys of their own), held 4 ms apart and
// posted to one process or at the HID event tap. Once the key-down is out its key-up follows
// on every path.

#include <sys/types.h>

#include <cstdint>

#include "platform/desktop/faces/input.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

// To the process `pid` when `to_pid` is set, else at the HID event tap.
AdapterResult<void> post_key_combo_events(pelto::desktop::InputDevice& input, const KeyCombo& combo,
                                          bool to_pid, pid_t pid, const Deadline& deadline);
// Posts both events of one chunk; `delivered` counts the key-downs that went out of `total`.
AdapterResult<void> post_key_down_up(pelto::desktop::InputDevice& input,
                                     pelto::desktop::InputEvent key_down,
                                     pelto::desktop::InputEvent key_up, bool to_pid, pid_t pid,
                                     const Deadline& deadline, std::uint64_t& delivered,
                                     std::uint64_t total);

}  // namespace tendril::macos
