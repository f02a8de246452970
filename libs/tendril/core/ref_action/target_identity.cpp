#include "tendril/core/ref_action/target_identity.hpp"

#include <fmt/format.h>

namespace tendril {

AdapterResult<WindowRecord> focus_headed_target_window(const SystemAdapter& adapter,
                                                       const HeadedTarget& expected,
                                                       const CommandContext& context, Deadline d) {
  auto live = adapter.resolve_window_element(expected, d);
  if (!live) return std::unexpected(std::move(live.error()));
  // A pid the system reused after a relaunch names another process: only the instance token
  // tells them apart, so both must carry the same one, or neither.
  if (live->id != expected.window_id || live->pid != expected.pid ||
      live->process_instance != expected.process_instance) {
    return std::unexpected(
        stale_ref_error("Headed target window belongs to a different process instance"));
  }
  if (auto raised = adapter.raise_window(*live, d); !raised) {
    return std::unexpected(std::move(raised.error()));
  }
  if (auto traced = emit_trace_event(
          context, "input.focus_window",
          nlohmann::json{{"pid", live->pid}, {"window_id", live->id}, {"ok", true}});
      !traced) {
    return std::unexpected(std::move(traced.error()));
  }
  return std::move(*live);
}

AdapterResult<void> check_notification_identity(std::size_t index,
                                                const NotificationIdentity& expected,
                                                const ObservedNotification& observed) {
  const bool any_app = !expected.app_name || expected.app_name->empty();
  const bool any_title = !expected.title || expected.title->empty();
  if (any_app && any_title) return {};
  const bool app_matches = !expected.app_name || *expected.app_name == observed.app_name;
  const bool title_matches = !expected.title || *expected.title == observed.title;
  if (app_matches && title_matches) return {};
  return std::unexpected(with_suggestion(
      not_delivered(adapter_error(
          ErrorCode::NotificationNotFound,
          fmt::format("Notification at index {} no longer matches its expected identity", index))),
      "Run list-notifications again and retry with the freshly-observed index"));
}

}  // namespace tendril
