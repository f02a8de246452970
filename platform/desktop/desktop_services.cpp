#include "platform/desktop/desktop_services.hpp"

namespace pelto::desktop {

DesktopServices desktop_services() {
  return {simulated_notification_center(), simulated_pasteboard(), simulated_permissions()};
}

void name_application_bundle(const std::string& identifier) {
  simulated_notification_center()->set_bundle_identifier(identifier);
}

}  // namespace pelto::desktop
