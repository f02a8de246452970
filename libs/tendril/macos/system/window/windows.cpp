#include "tendril/macos/system/window/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "tendril/core/system/target_lookup.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/app/applications.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

AdapterError window_not_exposed(std::string_view id) {
  return with_details(
      with_suggestion(
          adapter_error(
              ErrorCode::ActionNotSupported,
              fmt::format("Window '{}' exists but is not exposed through accessibility", id)),
          "This window supports screenshots and coordinate input only. Bring it on screen, or "
          "target "
          "another window from 'list-windows'."),
      json{{"kind", "window_without_accessibility_element"}, {"window_id", id}});
}

AdapterError ambiguous_title(std::string message, json details) {
  return not_delivered(with_details(
      with_suggestion(adapter_error(ErrorCode::AmbiguousTarget, message),
                      "Re-run a snapshot to refresh refs, then retry with a more specific ref"),
      std::move(details)));
}

// The accessibility windows among `windows` whose title is `title`.
std::vector<AxRef> titled(dt::Accessibility& ax, const std::vector<AxRef>& windows,
                          const std::string& title, Instant until) {
  std::vector<AxRef> matches;
  for (const auto& w : windows) {
    Read role = copy_until(ax, w, "AXRole", until);
    Read t = copy_until(ax, w, "AXTitle", until);
    if (role.code == 0 && as_text(role.value) == "AXWindow" && t.code == 0 &&
        as_text(t.value) == title) {
      matches.push_back(w);
    }
  }
  return matches;
}

// A record without a window id names its window by its title alone.
AdapterResult<AxRef> window_by_title_alone(dt::Accessibility& ax, const AxRef& app,
                                           const WindowRecord& record, Instant until) {
  if (record.title.empty()) {
    return std::unexpected(app_has_no_window_error(record.app_name));
  }
  auto matches = titled(ax, element_list(ax, app, "AXWindows", until), record.title, until);
  if (matches.size() > 1) {
    return std::unexpected(
        ambiguous_title(fmt::format("Multiple windows have the exact title '{}'", record.title),
                        json{{"candidate_count", matches.size()},
                             {"kind", "window_title_ambiguous"},
                             {"title", record.title}}));
  }
  if (matches.empty()) return std::unexpected(window_not_found_error(record.title));
  return matches.front();
}

}  // namespace

std::optional<std::uint32_t> parse_window_id(std::string_view id) {
  if (!id.starts_with("w-")) return std::nullopt;
  std::uint32_t n = 0;
  const auto* end = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(id.data() + 2, end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

AdapterError window_not_found_error(std::string_view window) {
  return with_suggestion(
      adapter_error(ErrorCode::WindowNotFound, fmt::format("Window '{}' not found", window)),
      "Run 'list-windows' to see available windows and their IDs.");
}

AdapterResult<std::vector<WindowRecord>> list_windows(const Platform& p, const WindowQuery& query,
                                                      Deadline d) {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto owners = appkit_frontmost_window_owner(*until);
  if (!owners) return std::unexpected(std::move(owners.error()));
  if (query.app_name) {
    const bool running = std::any_of(
        owners->owners.begin(), owners->owners.end(),
        [&](const WorkspaceOwner& a) { return app_name_matches(a.name, *query.app_name); });
    if (!running) return std::unexpected(app_not_running(*query.app_name));
  }
  const auto front = owners->frontmost;
  std::vector<WindowRecord> out;
  std::set<pid_t> seen;
  for (const auto& w : p.desktop.window_list()) {
    if (w.layer != 0) continue;
    if (query.app_name && !app_name_matches(w.owner, *query.app_name)) continue;
    const bool first = seen.insert(w.pid).second;
    WindowRecord r;
    r.bounds = Rect{w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height};
    r.id = fmt::format("w-{}", w.number);
    r.title = w.title;
    r.app_name = w.owner;
    auto token = process_instance_token(p.processes, w.pid);
    if (!token) return std::unexpected(std::move(token.error()));
    r.process_instance = *token;
    r.is_focused = first && front == w.pid;
    r.is_main = first;
    r.minimized = TriFlag::False;
    r.visible = w.on_screen ? TriFlag::True : TriFlag::False;
    r.pid = w.pid;
    if (query.focused_only && !r.is_focused) continue;
    out.push_back(std::move(r));
  }
  return out;
}

AdapterResult<AxRef> resolve_window_by_title(const Platform& p, const WindowRecord& record,
                                             Instant until) {
  dt::Accessibility& ax = p.desktop;
  const AxRef app = ax.create_application(record.pid);
  if (record.id.empty()) return window_by_title_alone(ax, app, record, until);
  const auto number = parse_window_id(record.id);
  if (!number)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Window id is malformed"));
  // The window server verifies the number and gives the title the window has now.
  std::optional<std::string> verified_title;
  bool listed = false;
  for (const auto& w : p.desktop.window_list()) {
    if (w.number != *number || w.pid != record.pid) continue;
    listed = true;
    if (!w.title.empty()) verified_title = w.title;
  }
  if (!listed) return std::unexpected(window_not_found_error(record.id));
  const auto windows = element_list(ax, app, "AXWindows", until);
  if (ax.window_number_call_available()) {
    for (const auto& w : windows) {
      std::uint32_t got = 0;
      if (!arm(ax, w, until, CallPolicy::Read)) continue;
      if (ax.get_window_number(w, got) == 0 && got == *number) return w;
    }
  }
  if (verified_title) {
    auto matches = titled(ax, windows, *verified_title, until);
    if (matches.size() > 1) {
      return std::unexpected(ambiguous_title(
          fmt::format("Multiple AX windows matched the verified CoreGraphics title '{}'",
                      *verified_title),
          json{{"kind", "verified_window_title_ambiguous"}, {"title", *verified_title}}));
    }
    if (matches.size() == 1) return matches.front();
  }
  return std::unexpected(window_not_exposed(record.id));
}

AdapterResult<WindowRecord> resolve_window_element(const Platform& p, const HeadedTarget& expected,
                                                   Deadline d) {
  auto windows = list_windows(p, WindowQuery{}, d);
  if (!windows) return std::unexpected(std::move(windows.error()));
  for (auto& w : *windows) {
    if (w.id != expected.window_id || w.pid != expected.pid) continue;
    auto until = ax_deadline_from_budget(d);
    if (!until) return std::unexpected(std::move(until.error()));
    auto element = resolve_window_by_title(p, w, *until);
    if (!element) return std::unexpected(std::move(element.error()));
    return std::move(w);
  }
  return std::unexpected(not_delivered(window_not_found_error(expected.window_id)));
}

AdapterResult<std::optional<FocusedWindow>> verify_window_focus(const Platform& p, Deadline d) {
  auto windows = list_windows(p, WindowQuery{std::nullopt, true}, d);
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (windows->empty()) return std::optional<FocusedWindow>{};
  const WindowRecord& w = windows->front();
  return FocusedWindow{w.id, w.pid, w.process_instance};
}

}  // namespace tendril::macos
