#pragma once
// The user-notification center as the system domain's notifier uses it: the main
// bundle's identifier, the default center, a delegate that decides whether a
// notification is presented while this application is in front, and delivery.

#include <memory>
#include <optional>
#include <string>

namespace pelto::desktop {

struct UserNotification {
  std::string title;
  std::string informative_text;
  bool operator==(const UserNotification&) const = default;
};

// The center asks its delegate before presenting a notification.
class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  virtual bool should_present(const UserNotification& notification) = 0;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // The main bundle's identifier; nothing when the executable runs outside a bundle.
  virtual std::optional<std::string> bundle_identifier() = 0;
  // Whether a default center exists on this thread.
  virtual bool available() = 0;
  // Registers a delegate class under `name` with the runtime; once per process.
  virtual void register_delegate_class(const std::string& name) = 0;
  virtual void set_delegate(std::shared_ptr<NotificationDelegate> delegate) = 0;
  virtual void deliver(const UserNotification& notification) = 0;
};

}  // namespace pelto::desktop
