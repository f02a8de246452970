#include "tendril/macos/actions/key_delivery.hpp"

#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const Platform& p,
                                                       const ProcessTarget& target,
                                                       const KeyCombo& combo, Deadline d) {
  if (auto ok =
          ensure_process_instance_unchanged(p.processes, static_cast<std::int32_t>(target.pid),
                                            target.instance, kTargetInstanceEnded);
      !ok) {
    return std::unexpected(not_delivered(std::move(ok.error())));
  }
  if (auto ok = check_deadline(d); !ok)
    return std::unexpected(not_delivered(std::move(ok.error())));
  if (auto posted =
          post_key_combo_events(p.desktop, combo, true, static_cast<pid_t>(target.pid), d);
      !posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return KeyDelivery{nlohmann::json{{"key", combo.key}, {"route", "keyboard"}},
                     DispatchDisposition::DeliveredUnverified};
}

}  // namespace tendril::macos
