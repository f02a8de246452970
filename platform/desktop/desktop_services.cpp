#include "platform/desktop/desktop_services.hpp"

#include "platform/desktop/simulated_desktop.hpp"

namespace pelto::desktop {

DesktopServices desktop_services() {
  return {simulated_notification_center(), simulated_pasteboard(), simulated_permissions()};
}

void name_application_bundle(const std::string& identifier) {
  simulated_notification_center()->set_bundle_identifier(identifier);
}

void end_desktop_services() {
  if (auto desktop = started_live_desktop()) desktop->end_processes();
}

}  // namespace pelto::desktop
