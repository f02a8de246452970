#pragma once
// The simulated desktop's keyboard layouts, our own data: for each key code of a laptop
// keyboard (no keypad), the character it types without a modifier, and the keys that are dead
// (they type nothing until the next key). "us" is the U.S. layout, "de" the German one.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/desktop/faces/input.hpp"

namespace pelto::desktop {

struct KeyboardLayoutData {
  std::array<char16_t, 128> keys{};  // 0: the key types nothing
  std::array<bool, 128> dead{};
};

// The layout a scene names ("us", "de"); none for another name.
std::optional<KeyboardLayout> keyboard_layout_named(std::string_view name);
// UCKeyTranslate over the data: the unmodified character of a key (a modifier state types
// nothing here); a dead key leaves its state pending unless the options' first bit asks for
// no dead keys; a code past the table or no data is paramErr.
KeyTranslation translate_key(const KeyboardLayout& layout, std::uint16_t key_code,
                             std::uint32_t modifier_key_state, std::uint32_t options,
                             std::uint32_t dead_key_state);

}  // namespace pelto::desktop
