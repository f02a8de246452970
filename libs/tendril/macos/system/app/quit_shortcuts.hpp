#pragma once
// The key combinations that quit or force-quit applications, which the key command refuses
// to send.

#include <set>
#include <string>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

struct NormalizedCombo {
  std::set<std::string> modifiers;
  std::string key;
  bool operator==(const NormalizedCombo&) const = default;
};

// Lower case, split at "+", long modifier and key names shortened (command, control, option,
// escape, enter, backspace); a later key part replaces an earlier one.
NormalizedCombo normalize_key_combo(std::string_view text);

// Yes when a quit shortcut has the same key and all its modifiers are in the combination's;
// extra modifiers do not matter.
bool is_quit_shortcut(const KeyCombo& combo);

}  // namespace tendril::macos
