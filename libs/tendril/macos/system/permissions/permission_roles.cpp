#include "tendril/macos/system/permissions/permission_roles.hpp"

#include <cstdlib>

#include "platform/desktop/desktop_services.hpp"

namespace tendril::macos {

std::optional<int> run_permission_role() {
  if (std::getenv("TENDRIL_PERMISSION_HELPER")) return pelto::desktop::run_permission_helper();
  if (std::getenv("TENDRIL_PERMISSION_GUIDE")) return pelto::desktop::run_permission_guide();
  return std::nullopt;
}

}  // namespace tendril::macos
