#pragma once
// Reading the Notification Center: finding its process, opening it through System Events when
// it is closed and the policy allows physical interaction, walking its windows for
// notifications under strict bounds, and putting the desktop back as it was (closing what this
// operation opened, and giving the front back to the application that had it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

// A record of the scan with the notification's element, retained while the record lives.
struct ScannedNotification {
  NotificationRecord record;
  dt::AxRef element;
};

// What an opening leaves for the restore. Released with the restore still pending (a caller
// that returned early), it runs one restore attempt and drops its errors.
class NotificationCenterVisit {
 public:
  NotificationCenterVisit(const Platform& p, std::int32_t pid) : platform_(p), pid_(pid) {}
  NotificationCenterVisit(NotificationCenterVisit&& other) noexcept;
  NotificationCenterVisit& operator=(NotificationCenterVisit&&) = delete;
  ~NotificationCenterVisit();

  std::int32_t pid() const { return pid_; }

 private:
  friend AdapterResult<NotificationCenterVisit> open_notification_center(const Platform& p,
                                                                         bool headed,
                                                                         bool allow_cursor_move,
                                                                         const Deadline& d);
  friend AdapterResult<void> restore_desktop(NotificationCenterVisit& visit);
  friend AdapterResult<void> undo_notification_center_opening(NotificationCenterVisit& visit);

  Platform platform_;
  std::int32_t pid_ = 0;
  bool opened_ = false;
  std::optional<ProcessIdentity> saved_;
  bool restore_pending_ = false;
};

inline constexpr std::size_t kNotificationChildLimit = 256;
inline constexpr std::size_t kNotificationScanDepth = 10;

AdapterResult<std::vector<NotificationRecord>> list_notifications(
    const Platform& p, const NotificationFilter& filter, bool headed, bool allow_cursor_move,
    const Deadline& d, const InteractionLease* lease);

AdapterResult<NotificationCenterVisit> open_notification_center(const Platform& p, bool headed,
                                                                bool allow_cursor_move,
                                                                const Deadline& d);
AdapterResult<std::vector<ScannedNotification>> scan_notifications(const Platform& p,
                                                                   const NotificationFilter& filter,
                                                                   std::int32_t pid,
                                                                   const Deadline& d);
// Closes what the visit opened and re-activates the saved application, once more when the
// first attempt failed with work left.
AdapterResult<void> restore_desktop(NotificationCenterVisit& visit);
AdapterResult<void> undo_notification_center_opening(NotificationCenterVisit& visit);

// The process of the current user's Notification Center; nothing when it is not running.
AdapterResult<std::optional<std::int32_t>> find_notification_center_pid(const Deadline& d);
bool notification_center_has_windows(const Platform& p, std::int32_t pid, const Deadline& d);

// Up to 256 elements of an array attribute; absent is empty, exactly 256 is the traversal's
// bound.
AdapterResult<std::vector<dt::AxRef>> read_notification_children(dt::Accessibility& ax,
                                                                 const dt::AxRef& e,
                                                                 std::string_view attribute,
                                                                 const Deadline& d);
AdapterResult<std::optional<std::string>> read_notification_text(dt::Accessibility& ax,
                                                                 const dt::AxRef& e,
                                                                 std::string_view attribute,
                                                                 const Deadline& d);
// AXTitle, or AXDescription when there is no title.
AdapterResult<std::optional<std::string>> read_button_label(dt::Accessibility& ax,
                                                            const dt::AxRef& e, const Deadline& d);
// Whether a text, in any case, says "close", "clear" or "dismiss".
bool names_close_control(std::string_view text);
// A button that is not a notification's close, clear or dismiss control.
bool is_action_button(const std::optional<std::string>& identifier);
AdapterError notification_read_error(std::string_view attribute, dt::AxError error);
// Nothing when the error only drops one element from the scan; the error to return otherwise
// (the deadline's own once it passed).
std::optional<AdapterError> skip_tolerable_scan_error(AdapterError error, const Deadline& d);

// The record a notification's description and texts make, if they make one: "App, Title,
// body" or "App, Text" (then the app is the title too).
std::optional<NotificationRecord> parse_notification_description(
    std::string_view description, const std::vector<std::string>& texts);

}  // namespace tendril::macos
