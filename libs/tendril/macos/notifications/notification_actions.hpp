#pragma once
// Acting on Notification Center entries: pressing one of a notification's buttons, dismissing
// one, and dismissing them all in turn. Each operation opens the Notification Center when
// needed, finds its notification by index and the identity the caller saw, acts, and puts the
// desktop back before it answers, whatever the outcome.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<OperationReport> press_notification_action(const Platform& p,
                                                         const NotificationPressRequest& request,
                                                         const Deadline& d);
AdapterResult<NotificationRecord> dismiss_notification(const Platform& p,
                                                       const NotificationDismissRequest& request,
                                                       const Deadline& d);
AdapterResult<NotificationClearReport> clear_notifications(const Platform& p,
                                                           const NotificationClearRequest& request,
                                                           const Deadline& d);

// The same notification: equal app, title and body (two absent bodies are equal).
bool same_notification(const NotificationRecord& a, const NotificationRecord& b);

}  // namespace tendril::macos
