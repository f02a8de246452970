#include "platform/desktop/simulated/simulated_services.hpp"

namespace pelto::desktop {

std::optional<std::string> SimulatedNotificationCenter::bundle_identifier() {
  std::lock_guard lock(mu_);
  return bundle_id_;
}

bool SimulatedNotificationCenter::available() {
  std::lock_guard lock(mu_);
  return available_;
}

void SimulatedNotificationCenter::register_delegate_class(const std::string& name) {
  std::lock_guard lock(mu_);
  classes_.push_back(name);
}

void SimulatedNotificationCenter::set_delegate(std::shared_ptr<NotificationDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
  ++delegate_sets_;
}

void SimulatedNotificationCenter::deliver(const UserNotification& notification) {
  std::shared_ptr<NotificationDelegate> delegate;
  {
    std::lock_guard lock(mu_);
    delegate = delegate_;
  }
  const bool presented = delegate && delegate->should_present(notification);
  std::lock_guard lock(mu_);
  delivered_.push_back({notification, presented});
}

void SimulatedNotificationCenter::set_bundle_identifier(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  bundle_id_ = std::move(id);
}

void SimulatedNotificationCenter::set_available(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

std::vector<SimulatedNotificationCenter::Delivered> SimulatedNotificationCenter::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::vector<std::string> SimulatedNotificationCenter::registered_classes() const {
  std::lock_guard lock(mu_);
  return classes_;
}

int SimulatedNotificationCenter::delegate_sets() const {
  std::lock_guard lock(mu_);
  return delegate_sets_;
}

}  // namespace pelto::desktop
