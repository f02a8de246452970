#include "tendril/macos/notifications/notification_center.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/encoding/ascii.hpp"
#include "platform/desktop/system/tool_table.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/input/keyboard.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/launch/automation_probe.hpp"
#include "tendril/macos/system/process/subprocess.hpp"
#include "tendril/macos/system/window/focus.hpp"

namespace tendril::macos {

namespace {

using pelto::encoding::ascii_lower;
constexpr auto trim = pelto::encoding::trim_ascii_space;

constexpr std::string_view kBusySuggestion = "The target application may be busy or unresponsive";
constexpr std::string_view kOpenScript =
    "tell application \"System Events\" to tell its application process \"ControlCenter\"\n"
    "        click (first menu bar item of menu bar 1 whose description is \"Clock\")\n"
    "    end tell";
constexpr std::size_t kOpenErrorPrefix = 4096;
constexpr std::uint64_t kRestoreStepMs = 2000;

// now + min(remaining, n s) on the uptime clock.
AdapterResult<Deadline> notification_subprocess_deadline(const Deadline& d, std::uint64_t secs) {
  auto step = remaining_budget(d, Duration{secs, 0});
  if (!step) return std::unexpected(std::move(step.error()));
  const Instant now = monotonic_now();
  const auto expiry = checked_add(now, *step);
  if (!expiry) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::Timeout, "Notification subprocess deadline overflowed"),
        kBusySuggestion));
  }
  Deadline child = d;
  child.start = now;
  child.expiry = *expiry;
  child.capped = true;
  return child;
}

AdapterError automation_permission_error(std::int32_t status) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::PermDenied,
                        "Automation permission for System Events is required"),
          "Open System Settings > Privacy & Security > Automation and allow the application that "
          "launches tendril (for example Terminal or iTerm) to control System Events; if macOS "
          "lists the built binary separately, allow that binary too"),
      {{"kind", "automation_permission"},
       {"os_status", status},
       {"target", "System Events"},
       {"prompted", false}});
}

AdapterResult<Deadline> fresh_restore_deadline() { return deadline_after_ms(kRestoreStepMs); }

AdapterResult<void> close_notification_center(const Platform& p) {
  auto d = fresh_restore_deadline();
  if (!d) return std::unexpected(std::move(d.error()));
  auto pid = find_notification_center_pid(*d);
  if (!pid) return std::unexpected(std::move(pid.error()));
  if (!*pid || !notification_center_has_windows(p, **pid, *d)) return {};
  if (auto posted = post_key_combo_events(p.desktop, KeyCombo{{}, "escape"}, false, 0, *d); !posted)
    return std::unexpected(std::move(posted.error()));
  sleep_for(Duration::from_ms(300));
  return {};
}

// The frontmost application when the snapshot names it and its instance can be read.
AdapterResult<std::optional<ProcessIdentity>> frontmost_to_restore(const Platform& p,
                                                                   const Deadline& d) {
  auto step = notification_subprocess_deadline(d, 2);
  if (!step) return std::unexpected(std::move(step.error()));
  auto bytes = read_workspace_snapshot_within(true, step->expiry);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto owners = frontmost_window_owner_from_snapshot(*bytes, step->expiry);
  if (!owners) return std::unexpected(std::move(owners.error()));
  if (!owners->frontmost) return std::optional<ProcessIdentity>{};
  const bool listed =
      std::any_of(owners->owners.begin(), owners->owners.end(),
                  [&](const WorkspaceOwner& o) { return o.pid == *owners->frontmost; });
  if (!listed || !checked_pid(*owners->frontmost)) return std::optional<ProcessIdentity>{};
  auto identity = read_process_identity(p.processes, *owners->frontmost);
  if (!identity || !*identity) return std::optional<ProcessIdentity>{};
  return *identity;
}

AdapterResult<void> run_opening_command(const Deadline& d) {
  auto step = notification_subprocess_deadline(d, 2);
  if (!step) return std::unexpected(std::move(step.error()));
  const SubprocessCommand command{dt::tool_path(dt::Tool::Osascript).string(),
                                  {"-e", std::string(kOpenScript)},
                                  std::nullopt,
                                  std::nullopt};
  auto output = run_bounded_subprocess(command, "osascript open-nc", *step);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status == 0) {
    sleep_for(Duration::from_ms(500));
    return {};
  }
  const std::string prefix =
      ascii_lower(std::string_view(output->stderr_bytes).substr(0, kOpenErrorPrefix));
  for (std::string_view needle :
       {"-1743", "not authorized to send apple events", "not permitted to send apple events"}) {
    if (prefix.find(needle) != std::string::npos)
      return std::unexpected(automation_permission_error(-1743));
  }
  nlohmann::json exit_code = nullptr;
  if (WIFEXITED(output->status)) exit_code = WEXITSTATUS(output->status);
  return std::unexpected(with_details(
      adapter_error(ErrorCode::ActionFailed,
                    "System Events did not complete the requested Automation operation"),
      {{"kind", "automation_command"}, {"exit_code", exit_code}, {"target", "System Events"}}));
}

AdapterResult<std::int32_t> wait_for_notification_center(const Platform& p, const Deadline& d) {
  const auto not_open = [] {
    return with_suggestion(
        adapter_error(ErrorCode::Timeout,
                      "Notification Center did not open within the operation deadline"),
        kBusySuggestion);
  };
  for (;;) {
    // The last pause may use up the budget: the answer is then that it never opened, not
    // that the next look had no time left.
    if (deadline_is_expired(d)) return std::unexpected(not_open());
    auto pid = find_notification_center_pid(d);
    if (!pid) {
      if (deadline_is_expired(d)) return std::unexpected(not_open());
      return std::unexpected(std::move(pid.error()));
    }
    if (*pid && notification_center_has_windows(p, **pid, d)) return **pid;
    if (deadline_is_expired(d)) return std::unexpected(not_open());
    sleep_for(std::min(deadline_remaining(d), Duration::from_ms(50)));
  }
}

// The scan's running state: the next index, the lower-cased filters and what was collected.
struct ScanState {
  ScanState(dt::Accessibility& a, const Deadline& deadline) : ax(a), d(deadline) {}
  dt::Accessibility& ax;
  const Deadline& d;
  std::size_t next_index = 1;
  std::size_t limit = SIZE_MAX;
  std::optional<std::string> app;
  std::optional<std::string> text;
  std::vector<ScannedNotification> found;
  bool full() const { return found.size() >= limit; }
};

bool passes(const ScanState& s, const NotificationRecord& r) {
  if (s.app && ascii_lower(r.app).find(*s.app) == std::string::npos) return false;
  if (s.text) {
    const std::string joined = ascii_lower(r.title + " " + r.body.value_or("") + " " + r.app);
    if (joined.find(*s.text) == std::string::npos) return false;
  }
  return true;
}

AdapterResult<std::optional<NotificationRecord>> build_notification_record(
    ScanState& s, const dt::AxRef& candidate, const std::vector<dt::AxRef>& children) {
  auto stacking = read_notification_text(s.ax, candidate, "AXStackingIdentifier", s.d);
  if (!stacking) return std::unexpected(std::move(stacking.error()));
  auto subrole = read_notification_text(s.ax, candidate, "AXSubrole", s.d);
  if (!subrole) return std::unexpected(std::move(subrole.error()));
  const bool notification = (*stacking && !(*stacking)->empty()) ||
                            *subrole == "AXNotificationCenterBanner" ||
                            *subrole == "AXNotificationCenterAlert";
  if (!notification) return std::optional<NotificationRecord>{};
  auto description = read_notification_text(s.ax, candidate, "AXDescription", s.d);
  if (!description) return std::unexpected(std::move(description.error()));
  std::vector<std::string> texts, actions;
  for (const auto& child : children) {
    auto role = read_notification_text(s.ax, child, "AXRole", s.d);
    if (!role) return std::unexpected(std::move(role.error()));
    if (*role == "AXStaticText") {
      auto value = read_notification_text(s.ax, child, "AXValue", s.d);
      if (!value) return std::unexpected(std::move(value.error()));
      if (*value && !(*value)->empty()) texts.push_back(std::move(**value));
    } else if (*role == "AXButton") {
      auto identifier = read_notification_text(s.ax, child, "AXIdentifier", s.d);
      if (!identifier) return std::unexpected(std::move(identifier.error()));
      if (!is_action_button(*identifier)) continue;
      auto label = read_button_label(s.ax, child, s.d);
      if (!label) return std::unexpected(std::move(label.error()));
      if (*label && !(*label)->empty()) actions.push_back(std::move(**label));
    }
  }
  if (!*description) return std::optional<NotificationRecord>{};
  auto record = parse_notification_description(**description, texts);
  if (record) record->actions = std::move(actions);
  return record;
}

AdapterResult<void> scan_notification_children(ScanState& s, const std::vector<dt::AxRef>& elements,
                                               std::size_t depth) {
  if (depth > kNotificationScanDepth) return {};
  for (const auto& element : elements) {
    if (s.full()) return {};
    auto role = read_notification_text(s.ax, element, "AXRole", s.d);
    if (!role) {
      if (auto e = skip_tolerable_scan_error(std::move(role.error()), s.d))
        return std::unexpected(std::move(*e));
      continue;
    }
    auto children = read_notification_children(s.ax, element, "AXChildren", s.d);
    if (!children) {
      if (auto e = skip_tolerable_scan_error(std::move(children.error()), s.d))
        return std::unexpected(std::move(*e));
      continue;
    }
    if (*role == "AXButton" || *role == "AXGroup") {
      auto record = build_notification_record(s, element, *children);
      if (!record) {
        if (auto e = skip_tolerable_scan_error(std::move(record.error()), s.d))
          return std::unexpected(std::move(*e));
      } else if (*record) {
        (*record)->index = s.next_index++;
        if (passes(s, **record)) s.found.push_back({std::move(**record), element});
        continue;
      }
    }
    if (auto deeper = scan_notification_children(s, *children, depth + 1); !deeper) return deeper;
  }
  return {};
}

}  // namespace

NotificationCenterVisit::NotificationCenterVisit(NotificationCenterVisit&& other) noexcept
    : platform_(other.platform_),
      pid_(other.pid_),
      opened_(other.opened_),
      saved_(std::move(other.saved_)),
      restore_pending_(std::exchange(other.restore_pending_, false)) {}

NotificationCenterVisit::~NotificationCenterVisit() {
  if (restore_pending_) (void)undo_notification_center_opening(*this);
}

AdapterResult<std::optional<std::int32_t>> find_notification_center_pid(const Deadline& d) {
  auto step = notification_subprocess_deadline(d, 1);
  if (!step) return std::unexpected(std::move(step.error()));
  // Only this user's instance: with two users logged in, another's would be listed too and
  // every read of it would fail.
  const SubprocessCommand command{dt::tool_path(dt::Tool::Pgrep).string(),
                                  {"-x", "-u", std::to_string(::geteuid()), "NotificationCenter"},
                                  std::nullopt,
                                  std::nullopt};
  auto output = run_bounded_subprocess(command, "pgrep NotificationCenter", *step);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status != 0) return std::optional<std::int32_t>{};
  std::string_view text = trim(output->stdout_bytes);
  text = trim(text.substr(0, text.find('\n')));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>{pid};
}

bool notification_center_has_windows(const Platform& p, std::int32_t pid, const Deadline& d) {
  const dt::AxRef app = p.desktop.create_application(pid);
  auto windows = read_notification_children(p.desktop, app, "AXWindows", d);
  return windows && !windows->empty();
}

AdapterError notification_read_error(std::string_view attribute, dt::AxError error) {
  ErrorCode code = ErrorCode::ActionFailed;
  if (error == dt::kAXErrorCannotComplete) code = ErrorCode::AppUnresponsive;
  if (error == dt::kAXErrorAPIDisabled) code = ErrorCode::PermDenied;
  if (error == dt::kAXErrorInvalidUIElement) code = ErrorCode::StaleRef;
  return not_delivered(
      with_details(adapter_error(code, "Accessibility read failed for " + std::string(attribute)),
                   {{"attribute", attribute},
                    {"ax_error", error},
                    {"retryable", error == dt::kAXErrorCannotComplete}}));
}

AdapterResult<std::vector<dt::AxRef>> read_notification_children(dt::Accessibility& ax,
                                                                 const dt::AxRef& e,
                                                                 std::string_view attribute,
                                                                 const Deadline& d) {
  auto read = read_ax_element_array(ax, e, attribute,
                                    static_cast<std::int64_t>(kNotificationChildLimit), d);
  if (auto in_time = check_deadline(d); !in_time)
    return std::unexpected(std::move(in_time.error()));
  if (!read) return std::unexpected(notification_read_error(attribute, read.error()));
  if (!*read) return std::vector<dt::AxRef>{};
  if ((*read)->size() >= kNotificationChildLimit) {
    return std::unexpected(
        with_details(adapter_error(ErrorCode::AppUnresponsive,
                                   "Notification traversal reached its bounded child limit"),
                     {{"complete", false}}));
  }
  return std::move(**read);
}

AdapterResult<std::optional<std::string>> read_notification_text(dt::Accessibility& ax,
                                                                 const dt::AxRef& e,
                                                                 std::string_view attribute,
                                                                 const Deadline& d) {
  auto read = read_ax_string_attribute(ax, e, attribute, d);
  if (auto in_time = check_deadline(d); !in_time)
    return std::unexpected(std::move(in_time.error()));
  if (!read) return std::unexpected(notification_read_error(attribute, read.error()));
  return std::move(*read);
}

AdapterResult<std::optional<std::string>> read_button_label(dt::Accessibility& ax,
                                                            const dt::AxRef& e, const Deadline& d) {
  auto title = read_notification_text(ax, e, "AXTitle", d);
  if (!title || *title) return title;
  return read_notification_text(ax, e, "AXDescription", d);
}

bool names_close_control(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("close") != std::string::npos || lower.find("clear") != std::string::npos ||
         lower.find("dismiss") != std::string::npos;
}

bool is_action_button(const std::optional<std::string>& identifier) {
  return !identifier || !names_close_control(*identifier);
}

std::optional<AdapterError> skip_tolerable_scan_error(AdapterError error, const Deadline& d) {
  if (deadline_is_expired(d)) return deadline_exceeded_error(d);
  switch (error.code) {
    case ErrorCode::ActionFailed:
    case ErrorCode::ActionNotSupported:
    case ErrorCode::StaleRef:
    case ErrorCode::AppUnresponsive:
      return std::nullopt;
    default:
      return error;
  }
}

std::optional<NotificationRecord> parse_notification_description(
    std::string_view description, const std::vector<std::string>& texts) {
  std::size_t best = std::string_view::npos;
  const std::string* winner = nullptr;
  for (const auto& text : texts) {
    const std::size_t at = description.find(", " + text);
    if (at < best) {
      best = at;
      winner = &text;
    }
  }
  if (!winner) return std::nullopt;
  NotificationRecord record;
  record.app = std::string(trim(description.substr(0, best)));
  if (record.app.empty()) return std::nullopt;
  const std::string_view rest = trim(description.substr(best + 2 + winner->size()));
  if (rest.empty()) {
    record.title = record.app;
    record.body = *winner;
    return record;
  }
  if (rest.front() != ',') return std::nullopt;
  const std::string_view body = trim(rest.substr(1));
  if (body.empty()) return std::nullopt;
  record.title = *winner;
  record.body = std::string(body);
  return record;
}

AdapterResult<std::vector<ScannedNotification>> scan_notifications(const Platform& p,
                                                                   const NotificationFilter& filter,
                                                                   std::int32_t pid,
                                                                   const Deadline& d) {
  const dt::AxRef app = p.desktop.create_application(pid);
  auto windows = read_notification_children(p.desktop, app, "AXWindows", d);
  if (!windows) return std::unexpected(std::move(windows.error()));
  ScanState s{p.desktop, d};
  if (filter.limit) s.limit = *filter.limit;
  if (filter.app) s.app = ascii_lower(*filter.app);
  if (filter.text) s.text = ascii_lower(*filter.text);
  for (const auto& window : *windows) {
    auto children = read_notification_children(p.desktop, window, "AXChildren", d);
    if (!children) return std::unexpected(std::move(children.error()));
    if (auto walked = scan_notification_children(s, *children, 0); !walked)
      return std::unexpected(std::move(walked.error()));
    if (s.full()) break;
  }
  return std::move(s.found);
}

AdapterResult<NotificationCenterVisit> open_notification_center(const Platform& p, bool headed,
                                                                bool allow_cursor_move,
                                                                const Deadline& d) {
  auto pid = find_notification_center_pid(d);
  if (!pid) return std::unexpected(std::move(pid.error()));
  if (*pid && notification_center_has_windows(p, **pid, d))
    return NotificationCenterVisit(p, **pid);
  if (!headed || !allow_cursor_move) {
    return std::unexpected(with_suggestion(
        policy_denied_error(
            "Notification Center is closed and observation cannot open it in headless mode",
            headed && !allow_cursor_move, false),
        "Open Notification Center yourself or pass --headed to allow opening and restoring "
        "desktop focus."));
  }
  auto saved = frontmost_to_restore(p, d);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (const std::int32_t status = probe_system_events_automation(); status != 0) {
    if (status == -1743 || status == -1744)
      return std::unexpected(automation_permission_error(status));
    return std::unexpected(with_details(
        with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                      "Could not verify Automation permission without prompting"),
                        "Ensure System Events is running, then retry the command"),
        {{"kind", "automation_permission_probe"},
         {"os_status", status},
         {"target", "System Events"},
         {"prompted", false}}));
  }
  NotificationCenterVisit visit(p, 0);
  visit.opened_ = true;
  visit.saved_ = std::move(*saved);
  visit.restore_pending_ = true;
  auto opened = run_opening_command(d);
  AdapterResult<std::int32_t> shown =
      opened ? wait_for_notification_center(p, d) : std::unexpected(std::move(opened.error()));
  if (!shown) {
    // The visit's release runs the second attempt when this one leaves work behind.
    (void)undo_notification_center_opening(visit);
    if (!visit.opened_ && !visit.saved_) visit.restore_pending_ = false;
    return std::unexpected(std::move(shown.error()));
  }
  visit.pid_ = *shown;
  return visit;
}

AdapterResult<void> undo_notification_center_opening(NotificationCenterVisit& visit) {
  std::optional<AdapterError> first;
  if (visit.opened_) {
    if (auto closed = close_notification_center(visit.platform_); closed) {
      visit.opened_ = false;
    } else {
      first = std::move(closed.error());
    }
  }
  if (visit.saved_) {
    auto step = [&]() -> AdapterResult<void> {
      auto d = fresh_restore_deadline();
      if (!d) return std::unexpected(std::move(d.error()));
      if (auto pid = checked_pid(visit.saved_->pid); !pid)
        return std::unexpected(std::move(pid.error()));
      auto same = process_instance_unchanged(visit.platform_.processes, *visit.saved_);
      if (!same) return std::unexpected(std::move(same.error()));
      if (!*same) {
        visit.saved_.reset();
        return {};
      }
      auto live = live_process_identity(visit.platform_.processes, visit.saved_->pid);
      if (!live) return std::unexpected(std::move(live.error()));
      auto activated = activate_application(visit.platform_, *live, *d);
      if (!activated) return std::unexpected(std::move(activated.error()));
      visit.saved_.reset();
      return {};
    }();
    if (!step && !first) first = std::move(step.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

AdapterResult<void> restore_desktop(NotificationCenterVisit& visit) {
  auto outcome = undo_notification_center_opening(visit);
  if (!outcome && (visit.opened_ || visit.saved_))
    outcome = undo_notification_center_opening(visit);
  visit.restore_pending_ = false;
  return outcome;
}

AdapterResult<std::vector<NotificationRecord>> list_notifications(
    const Platform& p, const NotificationFilter& filter, bool headed, bool allow_cursor_move,
    const Deadline& d, const InteractionLease* lease) {
  if (headed && !lease) {
    return std::unexpected(adapter_error(
        ErrorCode::Internal, "Headed notification observation requires an interaction lease"));
  }
  auto visit = open_notification_center(p, headed, allow_cursor_move, d);
  if (!visit) return std::unexpected(std::move(visit.error()));
  auto scanned = scan_notifications(p, filter, visit->pid(), d);
  auto restored = restore_desktop(*visit);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!restored) return std::unexpected(std::move(restored.error()));
  std::vector<NotificationRecord> records;
  records.reserve(scanned->size());
  for (auto& s : *scanned) records.push_back(std::move(s.record));
  return records;
}

}  // namespace tendril::macos
