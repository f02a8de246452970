#pragma once
// Key delivery: a key combination sent to the target process, once its instance is checked.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const Platform& p,
                                                       const ProcessTarget& target,
                                                       const KeyCombo& combo, Deadline d);

}  // namespace tendril::macos
