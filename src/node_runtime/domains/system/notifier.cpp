#include "node_runtime/domains/system/notifier.hpp"

#include <memory>
#include <mutex>

#include "common/log/log.hpp"

namespace pelto::node_runtime::system {

namespace {

auto logger() { return pelto::log::get("node_runtime::notifier"); }

// Presents every notification, so one still shows while this application is in front.
class PresentAlways final : public desktop::NotificationDelegate {
 public:
  bool should_present(const desktop::UserNotification&) override { return true; }
};

}  // namespace

void deliver_notification(desktop::NotificationCenter& center, desktop::UserNotification record) {
  if (!center.available()) {
    logger()->warn("NSUserNotificationCenter unavailable; notification dropped");
    return;
  }
  static std::once_flag registered;
  thread_local std::shared_ptr<desktop::NotificationDelegate> delegate;
  if (!delegate) {
    std::call_once(registered,
                   [&] { center.register_delegate_class("PeltoNotificationDelegate"); });
    delegate = std::make_shared<PresentAlways>();
  }
  center.set_delegate(delegate);
  center.deliver(record);
}

NodeResult<std::string> notify_system_center(
    AppHandle& app, const std::shared_ptr<desktop::NotificationCenter>& center,
    const std::string& title, const std::optional<std::string>& body) {
  if (!center->bundle_identifier()) {
    return std::unexpected(NodeError::execution_failed(
        "macOS notification center unavailable: process has no bundle identifier"));
  }
  desktop::UserNotification record{title, body.value_or("")};
  auto dispatched = app.run_on_main([center, record = std::move(record)]() mutable {
    deliver_notification(*center, std::move(record));
  });
  if (!dispatched) {
    return std::unexpected(NodeError::execution_failed("Failed to dispatch macOS notification: " +
                                                       dispatched.error()));
  }
  return std::string(kSystemCenterChannel);
}

NodeResult<std::string> notify_overlay_event(AppHandle& app, const std::string& title,
                                             const std::optional<std::string>& body) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["body"] = body ? nlohmann::ordered_json(*body) : nlohmann::ordered_json(nullptr);
  payload["title"] = title;
  if (auto r = app.emit(std::string(kNotificationEvent), payload); !r) {
    return std::unexpected(NodeError::internal("Failed to emit notification event: " + r.error()));
  }
  return std::string(kOverlayChannel);
}

NodeResult<std::string> send_notification(
    AppHandle& app, const std::shared_ptr<desktop::NotificationCenter>& center,
    const std::string& title, const std::optional<std::string>& body,
    const std::optional<std::string>& delivery) {
  const std::string mode = delivery.value_or("auto");
  if (mode == "overlay") return notify_overlay_event(app, title, body);
  if (mode == "system") return notify_system_center(app, center, title, body);
  if (auto channel = notify_system_center(app, center, title, body)) return channel;
  return notify_overlay_event(app, title, body);
}

NodeResult<NotifyParams> parse_notify(const MethodParams& params) {
  auto title = params.required_text("title");
  if (!title) return std::unexpected(title.error());
  return NotifyParams{std::move(*title), params.text("body"), params.text("delivery")};
}

CommandResult notify(std::shared_ptr<SystemDomain> domain, NotifyParams params, Invocation) {
  auto channel = send_notification(*domain->app, domain->notifications, params.title, params.body,
                                   params.delivery);
  if (!channel) return std::unexpected(channel.error());
  return nlohmann::json{{"sent", true}};
}

}  // namespace pelto::node_runtime::system
