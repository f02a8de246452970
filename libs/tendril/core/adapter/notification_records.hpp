#pragma once
// Notification Center entries as the adapter reports them, and the requests that act on one.
// A notification is addressed by its index in a scan (1-based, counted before any filter) with
// the identity the caller saw, so an index that now names another notification is refused.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tendril {

// What a notification was when it was listed; an absent or empty field is not compared unless
// the other one is set, and then an empty one means "none".
struct NotificationIdentity {
  std::optional<std::string> app_name;
  std::optional<std::string> title;
};

struct NotificationRecord {
  std::size_t index = 0;
  std::string app;
  std::string title;
  std::optional<std::string> body;
  std::vector<std::string> actions;  // action button labels in child order
  bool operator==(const NotificationRecord&) const = default;
};

// Both texts match case-insensitively as substrings; no limit means every record.
struct NotificationFilter {
  std::optional<std::size_t> limit;
  std::optional<std::string> app;
  std::optional<std::string> text;
};

struct NotificationPolicy {
  bool headed = false;
  bool allow_cursor_move = false;
};

struct NotificationPressRequest {
  NotificationPolicy policy;
  NotificationIdentity expected;
  std::string label;
  std::size_t index = 0;
};

struct NotificationDismissRequest {
  NotificationPolicy policy;
  NotificationIdentity expected;
  std::size_t index = 0;
  std::optional<std::string> app;
};

struct NotificationClearRequest {
  NotificationPolicy policy;
  std::optional<std::string> app;
};

struct NotificationClearReport {
  std::vector<NotificationRecord> dismissed;  // in the order of dismissal
  std::vector<std::string> failures;
};

}  // namespace tendril
