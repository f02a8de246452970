#pragma once
// Key names to macOS virtual key codes: our own table of the ANSI positions for letters,
// digits and the named keys (exact, case-sensitive names), and the punctuation keys, whose code
// comes from the active keyboard layout, read only on the process's main thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/desktop/faces/input.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril::macos {

// The virtual key code of a key name or character; INVALID_ARGS "Unknown key: '<key>'" for
// anything else. A punctuation key off the main thread, or without a readable layout, fails
// ACTION_FAILED and not delivered; one that no unmodified key types fails INVALID_ARGS.
AdapterResult<std::uint16_t> resolve_key_code(pelto::desktop::InputDevice& input,
                                              std::string_view key);
// The character of a punctuation key, given by its name ("comma") or as itself (",").
std::optional<char> named_punctuation_key(std::string_view key);

}  // namespace tendril::macos
