#include "tendril/macos/system/permissions/permission_status.hpp"

#include "platform/desktop/desktop_services.hpp"
#include "tendril/macos/system/launch/automation_probe.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

const std::string_view kAccessibilityGuide =
    "Run tendril permissions --guide. It opens System Settings > Privacy & Security > "
    "Accessibility (Device Control and Data Access on macOS 27 and later) with a guide that shows "
    "which app to drag into the list: the app that launches tendril, such as Terminal, iTerm or "
    "Visual Studio Code. If macOS lists the built binary separately, add that binary too.";
const std::string_view kScreenRecordingGuide =
    "Run tendril permissions --guide. It opens System Settings > Privacy & Security > Screen "
    "Recording with a guide that shows which app to drag into the list: the app that launches "
    "tendril, such as Terminal, iTerm or Visual Studio Code. If macOS lists the built binary "
    "separately, add that binary too.";
const std::string_view kAutomationGuide =
    "Open System Settings > Privacy & Security > Automation and allow the app that launches "
    "tendril, such as Terminal, iTerm or Visual Studio Code, to control System Events. If macOS "
    "lists the built binary separately, add that binary too.";

namespace {

PermissionState granted_or(bool granted, std::string_view guide) {
  if (granted) return {PermissionStateKind::Granted, {}};
  return {PermissionStateKind::Denied, std::string(guide)};
}

}  // namespace

AdapterResult<PermissionStatus> read_permission_status(const Deadline& d) {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  const auto permissions = dt::desktop_services().permissions;
  PermissionStatus status;
  status.accessibility = granted_or(permissions->accessibility_trusted(false), kAccessibilityGuide);
  status.screen_recording =
      granted_or(permissions->screen_capture_preflight(), kScreenRecordingGuide);
  const std::int32_t automation = probe_system_events_automation();
  if (automation == dt::kAeNoErr || automation == dt::kAeEventNotPermitted)
    status.automation = granted_or(automation == dt::kAeNoErr, kAutomationGuide);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  return status;
}

}  // namespace tendril::macos
