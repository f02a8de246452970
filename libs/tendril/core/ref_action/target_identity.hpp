#pragma once
// Checks that a target observed earlier is still the same thing before input goes to it: the
// window headed input is aimed at (same window, same owner process instance), which is then
// raised, and a notification addressed by its index in an earlier list.

#include <cstddef>
#include <optional>
#include <string>

#include "tendril/core/adapter/notification_records.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/trace/session_trace.hpp"

namespace tendril {

// The live record of the expected window after it was raised and "input.focus_window" was
// recorded; STALE_REF when the window id, the owner pid or the owner's process instance
// changed (nothing is raised then).
AdapterResult<WindowRecord> focus_headed_target_window(const SystemAdapter& adapter,
                                                       const HeadedTarget& expected,
                                                       const CommandContext& context, Deadline d);

// A notification as it is now; an empty application name stands for none.
struct ObservedNotification {
  std::string app_name;
  std::string title;
};

// NOTIFICATION_NOT_FOUND naming the index when the notification there is another one now.
AdapterResult<void> check_notification_identity(std::size_t index,
                                                const NotificationIdentity& expected,
                                                const ObservedNotification& observed);

}  // namespace tendril
