#include "tendril/macos/system/window/windows.hpp"

#include <fmt/format.h>

#include <set>
#include <string>

#include "tendril/core/system/target_lookup.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"
#include "tendril/macos/system/window/window_inventory.hpp"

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
          "target another window from 'list-windows'."),
      json{{"kind", "window_without_accessibility_element"}, {"window_id", id}});
}

AdapterError ambiguous_title(std::string message, json details) {
  return with_details(ambiguous_target_error_from(std::move(message)), std::move(details));
}

// The window elements whose role is "AXWindow" and whose title is exactly `title`, each held
// to the locator budget before it is read.
AdapterResult<std::vector<AxRef>> titled(dt::Accessibility& ax, const std::vector<AxRef>& windows,
                                         const std::string& title, Instant until) {
  const SurfaceReader r{ax, until};
  std::vector<AxRef> matches;
  for (const auto& w : windows) {
    if (auto left = locator_remaining_budget(until); !left)
      return std::unexpected(std::move(left.error()));
    if (auto armed = arm_ax_messaging_timeout(ax, w, until); !armed)
      return std::unexpected(std::move(armed.error()));
    auto window = r.has_role(w, "AXWindow");
    if (!window) return std::unexpected(std::move(window.error()));
    if (!*window) continue;
    auto t = r.text(w, "AXTitle");
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == title) matches.push_back(w);
  }
  return matches;
}

// A record without a window id names its window by its title alone.
AdapterResult<AxRef> window_by_title_alone(const Platform& p, const WindowRecord& record,
                                           Instant until) {
  if (record.title.empty()) return std::unexpected(app_has_no_window_error(record.app_name));
  auto pid = pid_to_i32(static_cast<std::uint32_t>(record.pid));
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto windows = read_app_window_elements(p.desktop, *pid, until);
  if (!windows) return std::unexpected(std::move(windows.error()));
  std::vector<AxRef> matches;
  if (*windows) {
    auto found = titled(p.desktop, **windows, record.title, until);
    if (!found) return std::unexpected(std::move(found.error()));
    matches = std::move(*found);
  }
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

// The one window element with the verified title; a remembered bridge failure when none has it.
AdapterResult<AxRef> verified_title_pass(dt::Accessibility& ax, const std::vector<AxRef>& windows,
                                         const std::string& title, const WindowRecord& record,
                                         std::optional<AdapterError> unavailable, Instant until) {
  auto matches = titled(ax, windows, title, until);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->size() > 1) {
    return std::unexpected(ambiguous_title(
        fmt::format("Multiple AX windows matched the verified CoreGraphics title '{}'", title),
        json{{"kind", "verified_window_title_ambiguous"}, {"title", title}}));
  }
  if (matches->size() == 1) return matches->front();
  if (unavailable) return std::unexpected(std::move(*unavailable));
  return std::unexpected(window_not_exposed(record.id));
}

}  // namespace

AdapterResult<std::vector<WindowRecord>> list_windows(const Platform& p, const WindowQuery& query,
                                                      Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto records = global_window_inventory(p, query, *until);
  if (!records) return records;
  // The front window of each application stands for its main one.
  std::set<std::int32_t> seen;
  for (auto& r : *records) r.is_main = seen.insert(r.pid).second;
  return records;
}

AdapterResult<AxRef> resolve_window_by_title(const Platform& p, const WindowRecord& record,
                                             Instant until) {
  if (record.id.empty()) return window_by_title_alone(p, record, until);
  dt::Accessibility& ax = p.desktop;
  if (auto left = locator_remaining_budget(until); !left)
    return std::unexpected(std::move(left.error()));
  auto resolved = resolve_window_id(p, record, until);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto left = locator_remaining_budget(until); !left)
    return std::unexpected(std::move(left.error()));
  auto pid = pid_to_i32(static_cast<std::uint32_t>(record.pid));
  if (!pid) return std::unexpected(std::move(pid.error()));
  const std::optional<std::string>& title = resolved->entry.title;
  auto windows = read_app_window_elements(ax, *pid, until);
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (!*windows) return std::unexpected(window_not_exposed(record.id));
  const SurfaceReader r{ax, until};
  for (const auto& w : **windows) {
    if (auto left = locator_remaining_budget(until); !left)
      return std::unexpected(std::move(left.error()));
    if (auto armed = arm_ax_messaging_timeout(ax, w, until); !armed)
      return std::unexpected(std::move(armed.error()));
    auto is_window = r.has_role(w, "AXWindow");
    if (!is_window) return std::unexpected(std::move(is_window.error()));
    if (!*is_window) continue;
    auto number = bridge_ax_window_to_cg(ax, w, until);
    if (!number) {
      if (!is_window_bridge_unavailable(number.error()) || !title)
        return std::unexpected(std::move(number.error()));
      return verified_title_pass(ax, **windows, *title, record, std::move(number.error()), until);
    }
    if (*number && **number == resolved->number) return w;
  }
  if (!title) return std::unexpected(window_not_exposed(record.id));
  return verified_title_pass(ax, **windows, *title, record, std::nullopt, until);
}

AdapterResult<WindowRecord> resolve_window_element(const Platform& p, const HeadedTarget& expected,
                                                   Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  WindowRecord saved;
  saved.id = expected.window_id;
  saved.pid = expected.pid;
  saved.process_instance = expected.process_instance;
  saved.app_name = expected.app_name.value_or("");
  saved.title = expected.window_title.value_or("");
  auto resolved = resolve_window_id(p, saved, *until);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto evidence = read_app_window_evidence(p, resolved->entry.owner_pid, *until);
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  if (auto ok = match_window_record(p, saved, resolved->entry); !ok)
    return std::unexpected(std::move(ok.error()));
  bool focused = saved.is_focused;
  if (evidence->focused && evidence->focused->window_number)
    focused = *evidence->focused->window_number == resolved->number;
  std::optional<bool> minimized;
  if (auto m = evidence->minimized.find(resolved->number); m != evidence->minimized.end())
    minimized = m->second;
  auto live = window_record_from_cg_entry(resolved->entry, focused, minimized, saved.has_ax_window);
  if (!live) return live;
  live->id = saved.id;
  return live;
}

}  // namespace tendril::macos
