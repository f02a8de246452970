#pragma once
// The user-notification center as the system domain's notifier uses it: the main
// bundle's identifier, the default center, a delegate that decides whether a
// notification is presented while this application is in front, and delivery. The
// simulated center records what it was given.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class SimulatedNotificationCenter final : public NotificationCenter {
 public:
  struct Delivered {
    UserNotification notification;
    bool presented;  // what the delegate answered (false without a delegate)
  };

  std::optional<std::string> bundle_identifier() override;
  bool available() override;
  void register_delegate_class(const std::string& name) override;
  void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override;
  void deliver(const UserNotification& notification) override;

  void set_bundle_identifier(std::optional<std::string> id);
  void set_available(bool available);
  std::vector<Delivered> delivered() const;
  std::vector<std::string> registered_classes() const;
  int delegate_sets() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> bundle_id_;
  bool available_ = true;
  std::shared_ptr<NotificationDelegate> delegate_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> classes_;
  int delegate_sets_ = 0;
};

// The process-wide simulated center. It starts without a bundle identifier, as a bare
// executable has none.
std::shared_ptr<SimulatedNotificationCenter> simulated_notification_center();

}  // namespace pelto::desktop
