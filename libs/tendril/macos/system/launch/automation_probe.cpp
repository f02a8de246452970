#include "tendril/macos/system/launch/automation_probe.hpp"

#include <string_view>

#include "platform/desktop/desktop_services.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

std::int32_t probe_system_events_automation() {
  static constexpr std::string_view kSystemEvents = "com.apple.systemevents";
  const auto permissions = dt::desktop_services().permissions;
  dt::AeDesc target;
  if (const std::int32_t made = permissions->ae_create_desc(
          dt::kTypeApplicationBundleID, kSystemEvents.data(), kSystemEvents.size(), target);
      made != dt::kAeNoErr)
    return made;
  const std::int32_t status = permissions->ae_determine_permission_to_automate_target(
      target, dt::kTypeWildCard, dt::kTypeWildCard, false);
  (void)permissions->ae_dispose_desc(target);
  return status;
}

}  // namespace tendril::macos
