#include "tendril/macos/notifications/notification_actions.hpp"

#include <algorithm>

#include "common/encoding/ascii.hpp"
#include "tendril/core/ref_action/target_identity.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/input/mouse.hpp"
#include "tendril/macos/notifications/notification_center.hpp"
#include "tendril/macos/system/permissions/permission_status.hpp"

namespace tendril::macos {

namespace {

constexpr Duration kVerifyWindow = Duration{0, 250'000'000};
constexpr Duration kVerifyPoll = Duration{0, 25'000'000};
constexpr Duration kHoverPause = Duration{0, 300'000'000};

using pelto::encoding::ascii_lower;

NotificationFilter filter_for_app(const std::optional<std::string>& app) {
  NotificationFilter filter;
  filter.app = app;
  return filter;
}

std::size_t twins_of(const NotificationRecord& r, const std::vector<ScannedNotification>& scan) {
  return static_cast<std::size_t>(
      std::count_if(scan.begin(), scan.end(),
                    [&](const ScannedNotification& s) { return same_notification(s.record, r); }));
}

const ScannedNotification* at_index(const std::vector<ScannedNotification>& scan,
                                    std::size_t index) {
  for (const auto& s : scan) {
    if (s.record.index == index) return &s;
  }
  return nullptr;
}

AdapterResult<void> check_identity(std::size_t index, const NotificationIdentity& expected,
                                   const NotificationRecord& found) {
  return check_notification_identity(index, expected, ObservedNotification{found.app, found.title});
}

// Opening, the operation's own work, and the restore, whose error counts only when the work
// succeeded.
template <class T, class Work>
AdapterResult<T> within_visit(const Platform& p, const NotificationPolicy& policy,
                              const Deadline& d, Work&& work) {
  if (!policy.headed) {
    return std::unexpected(
        policy_denied_error("Notification Center interaction requires foreground access", false,
                            policy.allow_cursor_move));
  }
  auto visit = open_notification_center(p, policy.headed, policy.allow_cursor_move, d);
  if (!visit) return std::unexpected(std::move(visit.error()));
  AdapterResult<T> result = work(visit->pid());
  auto restored = restore_desktop(*visit);
  if (!result) return result;
  if (!restored) return std::unexpected(std::move(restored.error()));
  return result;
}

// Whether a rescan shows fewer of this notification than the twin count.
AdapterResult<bool> verify_notification_dismissed(const Platform& p, AdapterResult<bool> attempt,
                                                  const NotificationRecord& record,
                                                  const NotificationFilter& filter,
                                                  std::size_t twins, std::int32_t pid,
                                                  const Deadline& d) {
  if (!attempt) {
    if (auto e = skip_tolerable_scan_error(std::move(attempt.error()), d))
      return std::unexpected(std::move(*e));
  }
  const Deadline window = deadline_capped(d, kVerifyWindow);
  auto settled = [&]() -> AdapterResult<bool> {
    for (;;) {
      auto scan = scan_notifications(p, filter, pid, window);
      if (!scan) return std::unexpected(std::move(scan.error()));
      if (twins_of(record, *scan) < twins) return true;
      auto step = remaining_budget(window, kVerifyPoll);
      if (!step) return std::unexpected(std::move(step.error()));
      sleep_for(*step);
    }
  }();
  if (settled) return settled;
  if (settled.error().code == ErrorCode::Timeout && !deadline_is_expired(d)) return false;
  if (auto e = skip_tolerable_scan_error(std::move(settled.error()), d))
    return std::unexpected(std::move(*e));
  return false;
}

// Presses the first close, clear or dismiss button among the children.
AdapterResult<bool> press_close_control(const Platform& p, const std::vector<dt::AxRef>& children,
                                        const Deadline& d) {
  for (const auto& child : children) {
    auto role = read_notification_text(p.desktop, child, "AXRole", d);
    if (!role) {
      if (auto e = skip_tolerable_scan_error(std::move(role.error()), d))
        return std::unexpected(std::move(*e));
      continue;
    }
    if (*role != "AXButton") continue;
    auto label = read_button_label(p.desktop, child, d);
    if (!label) {
      if (auto e = skip_tolerable_scan_error(std::move(label.error()), d))
        return std::unexpected(std::move(*e));
    }
    if (!names_close_control(label ? label->value_or("") : "")) continue;
    auto pressed = perform_advertised_ax_action(p.desktop, child, "AXPress", d);
    if (pressed && *pressed) return true;
    if (!pressed) {
      if (auto e = skip_tolerable_scan_error(std::move(pressed.error()), d))
        return std::unexpected(std::move(*e));
    }
  }
  return false;
}

AdapterResult<std::vector<dt::AxRef>> tolerant_children(const Platform& p, const dt::AxRef& e,
                                                        const Deadline& d) {
  auto children = read_notification_children(p.desktop, e, "AXChildren", d);
  if (children) return children;
  if (auto err = skip_tolerable_scan_error(std::move(children.error()), d))
    return std::unexpected(std::move(*err));
  return std::vector<dt::AxRef>{};
}

AdapterResult<void> hover_notification(const Platform& p, const dt::AxRef& element,
                                       const Deadline& d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto frame = read_element_frame_strict(p.desktop, element, *until);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) {
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "Cannot read notification bounds for hover"));
  }
  MouseInput move;
  move.kind = MouseInput::Kind::Move;
  move.x = (*frame)->x + (*frame)->width / 2;
  move.y = (*frame)->y + (*frame)->height / 2;
  return post_mouse_input(p.desktop, move, d, nullptr);
}

AdapterResult<void> dismiss_with_strategies(const Platform& p, const ScannedNotification& target,
                                            const NotificationPolicy& policy,
                                            const NotificationFilter& filter, std::size_t twins,
                                            std::int32_t pid, const Deadline& d) {
  auto verify = [&](AdapterResult<bool> attempt) {
    return verify_notification_dismissed(p, std::move(attempt), target.record, filter, twins, pid,
                                         d);
  };
  for (std::string_view action : {"AXDismiss", "AXRemoveFromParent"}) {
    auto done = verify(perform_advertised_ax_action(p.desktop, target.element, action, d));
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
  }
  auto close_pressed = [&]() -> AdapterResult<bool> {
    auto children = tolerant_children(p, target.element, d);
    if (!children) return std::unexpected(std::move(children.error()));
    return press_close_control(p, *children, d);
  };
  auto done = verify(close_pressed());
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return {};

  auto status = read_permission_status(d);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->accessibility.kind != PermissionStateKind::Granted)
    return std::unexpected(accessibility_permission_error());
  if (!policy.allow_cursor_move) {
    return std::unexpected(policy_denied_error(
        "Notification dismissal requires revealing its close control with the pointer", true,
        false));
  }
  const AdapterError all_failed =
      adapter_error(ErrorCode::ActionFailed,
                    "All dismiss strategies failed (AXDismiss, AXRemoveFromParent, close button, "
                    "hover+close)");
  if (auto hovered = hover_notification(p, target.element, d); !hovered) {
    if (auto e = skip_tolerable_scan_error(std::move(hovered.error()), d))
      return std::unexpected(std::move(*e));
    return std::unexpected(all_failed);
  }
  sleep_for(kHoverPause);
  done = verify(close_pressed());
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return {};
  return std::unexpected(all_failed);
}

}  // namespace

bool same_notification(const NotificationRecord& a, const NotificationRecord& b) {
  return a.app == b.app && a.title == b.title && a.body == b.body;
}

AdapterResult<OperationReport> press_notification_action(const Platform& p,
                                                         const NotificationPressRequest& request,
                                                         const Deadline& d) {
  return within_visit<OperationReport>(
      p, request.policy, d, [&](std::int32_t pid) -> AdapterResult<OperationReport> {
        auto scan = scan_notifications(p, NotificationFilter{}, pid, d);
        if (!scan) return std::unexpected(std::move(scan.error()));
        const ScannedNotification* found = at_index(*scan, request.index);
        if (!found) return std::unexpected(notification_not_found_error(request.index));
        if (auto same = check_identity(request.index, request.expected, found->record); !same)
          return std::unexpected(std::move(same.error()));
        auto children = read_notification_children(p.desktop, found->element, "AXChildren", d);
        if (!children) return std::unexpected(std::move(children.error()));
        const std::string wanted = ascii_lower(request.label);
        for (const auto& child : *children) {
          auto role = read_notification_text(p.desktop, child, "AXRole", d);
          if (!role) return std::unexpected(std::move(role.error()));
          auto identifier = read_notification_text(p.desktop, child, "AXIdentifier", d);
          if (!identifier) return std::unexpected(std::move(identifier.error()));
          auto label = read_button_label(p.desktop, child, d);
          if (!label) return std::unexpected(std::move(label.error()));
          if (*role != "AXButton" || !is_action_button(*identifier) ||
              ascii_lower(label->value_or("")) != wanted)
            continue;
          auto pressed = perform_advertised_ax_action(p.desktop, child, "AXPress", d);
          if (!pressed) return std::unexpected(std::move(pressed.error()));
          if (!*pressed) {
            return std::unexpected(
                adapter_error(ErrorCode::ActionFailed, "Failed to press '" + request.label +
                                                           "' button on notification " +
                                                           std::to_string(request.index)));
          }
          return operation_report_new(request.label);
        }
        return std::unexpected(adapter_error(
            ErrorCode::ActionFailed, "Action '" + request.label + "' not found on notification " +
                                         std::to_string(request.index)));
      });
}

AdapterResult<NotificationRecord> dismiss_notification(const Platform& p,
                                                       const NotificationDismissRequest& request,
                                                       const Deadline& d) {
  const NotificationFilter filter = filter_for_app(request.app);
  return within_visit<NotificationRecord>(
      p, request.policy, d, [&](std::int32_t pid) -> AdapterResult<NotificationRecord> {
        auto scan = scan_notifications(p, filter, pid, d);
        if (!scan) return std::unexpected(std::move(scan.error()));
        const ScannedNotification* found = at_index(*scan, request.index);
        if (!found) return std::unexpected(notification_not_found_error(request.index));
        if (auto same = check_identity(request.index, request.expected, found->record); !same)
          return std::unexpected(std::move(same.error()));
        const std::size_t twins = twins_of(found->record, *scan);
        if (auto done = dismiss_with_strategies(p, *found, request.policy, filter, twins, pid, d);
            !done)
          return std::unexpected(std::move(done.error()));
        return found->record;
      });
}

AdapterResult<NotificationClearReport> clear_notifications(const Platform& p,
                                                           const NotificationClearRequest& request,
                                                           const Deadline& d) {
  const NotificationFilter filter = filter_for_app(request.app);
  return within_visit<NotificationClearReport>(
      p, request.policy, d, [&](std::int32_t pid) -> AdapterResult<NotificationClearReport> {
        auto first = scan_notifications(p, filter, pid, d);
        if (!first) return std::unexpected(std::move(first.error()));
        NotificationClearReport report;
        for (auto it = first->rbegin(); it != first->rend(); ++it) {
          const std::string tag = "#" + std::to_string(it->record.index) + ": ";
          auto fresh = scan_notifications(p, filter, pid, d);
          if (!fresh) return std::unexpected(std::move(fresh.error()));
          const auto match =
              std::find_if(fresh->begin(), fresh->end(), [&](const ScannedNotification& s) {
                return same_notification(s.record, it->record);
              });
          if (match == fresh->end()) {
            report.failures.push_back(tag +
                                      "notification disappeared before dismissal was attempted");
            continue;
          }
          const std::size_t twins = twins_of(match->record, *fresh);
          if (auto done = dismiss_with_strategies(p, *match, request.policy, filter, twins, pid, d);
              done) {
            report.dismissed.push_back(it->record);
          } else {
            report.failures.push_back(tag + done.error().message);
          }
        }
        return report;
      });
}

}  // namespace tendril::macos
