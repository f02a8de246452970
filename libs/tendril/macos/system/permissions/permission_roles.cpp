#include "tendril/macos/system/permissions/permission_roles.hpp"

#include <cstdlib>

#include "platform/desktop/simulated/permission_roles.hpp"

namespace tendril::macos {

std::optional<int> run_permission_role() {
  if (std::getenv("TENDRIL_PERMISSION_HELPER")) return pelto::desktop::permission_helper_role();
  if (std::getenv("TENDRIL_PERMISSION_GUIDE")) return pelto::desktop::permission_guide_role();
  return std::nullopt;
}

}  // namespace tendril::macos
