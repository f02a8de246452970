#pragma once
// system.notify: a notification through the user-notification center, as an overlay
// event for the pages, or the first with the second as fallback.

#include <optional>
#include <string>

#include "node_runtime/app_handle.hpp"
#include "node_runtime/domains/system/system_domain.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "platform/desktop/faces/notification_center.hpp"

namespace pelto::node_runtime::system {

inline constexpr std::string_view kSystemCenterChannel = "macos-ns-user-notification";
inline constexpr std::string_view kOverlayChannel = "overlay-event";
inline constexpr std::string_view kNotificationEvent = "node-runtime:notification";

struct NotifyParams {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> delivery;  // "overlay", "system" or, absent, "auto"
};
NodeResult<NotifyParams> parse_notify(const MethodParams& params);
CommandResult notify(std::shared_ptr<SystemDomain> domain, NotifyParams params, Invocation call);

// The channel the notification took.
NodeResult<std::string> send_notification(
    AppHandle& app, const std::shared_ptr<desktop::NotificationCenter>& center,
    const std::string& title, const std::optional<std::string>& body,
    const std::optional<std::string>& delivery);
NodeResult<std::string> notify_system_center(
    AppHandle& app, const std::shared_ptr<desktop::NotificationCenter>& center,
    const std::string& title, const std::optional<std::string>& body);
NodeResult<std::string> notify_overlay_event(AppHandle& app, const std::string& title,
                                             const std::optional<std::string>& body);

// Main thread: shows the notification, also while this application is in front.
void deliver_notification(desktop::NotificationCenter& center, desktop::UserNotification record);

}  // namespace pelto::node_runtime::system
