#pragma once
// Key delivery to an application by what the key means there: a combination with modifiers
// presses the menu item that carries it as its shortcut, plain Escape and Return become the
// focused element's cancel and confirm; anything else goes to the process as keyboard events
// once the application is frontmost (when headed) and has a focused element. The process
// instance is checked before every stage.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

inline constexpr std::uint64_t kMenuSearchNodes = 2048;
inline constexpr std::uint8_t kMenuSearchChildDepth = 7;
inline constexpr std::int64_t kMenuSearchChildren = 128;

// The character a menu item shows for the key: a punctuation name's character, or a single
// character in upper case; none for other names ("return", "f5").
std::optional<std::string> expected_command_char(std::string_view key);
// Shift 1, alt 2, ctrl 4, and 8 when cmd is not among them.
std::uint8_t expected_modifier_mask(const KeyCombo& combo);

AdapterError key_dispatch_read_error(std::string_view attribute, dt::AxError err);

AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const Platform& p,
                                                       const ProcessTarget& target,
                                                       const KeyCombo& combo, bool headed,
                                                       Deadline d);

}  // namespace tendril::macos
