#include "tendril/macos/tree/anchor_roots.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/owned_surfaces.hpp"
#include "tendril/macos/system/window/window_bridge.hpp"
#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

AdapterResult<std::optional<std::vector<AxRef>>> read_root_array(dt::Accessibility& ax,
                                                                 const AxRef& e,
                                                                 std::string_view attribute,
                                                                 Instant until,
                                                                 PathBudget& budget) {
  const auto page_size = static_cast<std::int64_t>(std::min<std::uint64_t>(
      {budget.nodes_left(), budget.edges_left(), budget.limits.max_children_per_node,
       static_cast<std::uint64_t>(INT64_MAX)}));
  ArrayPage page = read_array_attribute_page(ax, e, attribute, page_size, until);
  QueryStats& stats = budget.stats;
  stats.reads.child_reads += page.health.reads;
  stats.reads.cannot_complete += page.health.cannot_complete;
  stats.reads.native_read_failures += page.health.native_read_failures;
  stats.reads.deadline_exhausted += page.health.deadline_exhausted;
  budget.spend_edges(page.elements.size());
  if (page.health.api_disabled_seen) return std::unexpected(accessibility_permission_error());
  if (page.complete && !page.health.invalid_element_seen &&
      page.elements.size() >= page.total_count) {
    if (page.total_count == 0) return std::optional<std::vector<AxRef>>{};
    return std::optional<std::vector<AxRef>>(std::move(page.elements));
  }
  return std::unexpected(with_details(
      adapter_error(ErrorCode::AppUnresponsive,
                    fmt::format("Strict resolution could not read {} completely", attribute)),
      json{{"attribute", attribute},
           {"complete", false},
           {"count_changed", page.health.count_changed},
           {"kind", "resolution_root_array_incomplete"},
           {"loaded_count", page.elements.size()},
           {"retryable", true},
           {"total_count", page.total_count}}));
}

namespace {

// The windows of the application, none when it lists none.
AdapterResult<std::vector<AxRef>> root_windows(dt::Accessibility& ax, const AxRef& app,
                                               Instant until, PathBudget& budget) {
  auto windows = read_root_array(ax, app, "AXWindows", until, budget);
  if (!windows) return std::unexpected(std::move(windows.error()));
  return windows->value_or(std::vector<AxRef>{});
}

// The live application still answers to the saved application name.
AdapterResult<void> verify_source_application(const Platform& p, const RefEntry& entry,
                                              Instant until, PathBudget& budget) {
  if (!entry.source_app || entry.source_app->empty()) return {};
  if (!entry.source_window_id && entry.source_window_title && entry.source_window_title->empty())
    return {};
  const auto pid = static_cast<pid_t>(entry.pid);
  auto title = read_title_strict(p.desktop, p.desktop.create_application(pid), until, budget.text);
  if (!title) return std::unexpected(std::move(title.error()));
  const std::optional<std::string>& name = *title;
  bool matches = false;
  if (name && !pelto::encoding::trim_unicode_white_space(*name).empty()) {
    matches = app_name_matches(*name, *entry.source_app);
  } else {
    // Without a title the owner names of the application's windows tell.
    auto checked = pid_to_i32(entry.pid);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto windows = cg_window_inventory(p, until, CgWindowScope::of_pid(*checked));
    if (!windows) return std::unexpected(std::move(windows.error()));
    for (const auto& w : *windows)
      matches = matches || app_name_matches(w.owner_name, *entry.source_app);
  }
  if (matches) return {};
  return std::unexpected(with_details(element_not_found_error("source application"),
                                      json{{"actual_app", name ? json(*name) : json(nullptr)},
                                           {"complete", true},
                                           {"expected_app", *entry.source_app},
                                           {"kind", "source_process_identity"},
                                           {"pid", entry.pid},
                                           {"retryable", false}}));
}

AdapterError window_bridge_miss_error(std::string_view id) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::AppUnresponsive,
                        "The verified CoreGraphics window could not be matched to one live "
                        "AXWindow"),
          "Retry after the application finishes updating its accessibility windows"),
      json{{"complete", false},
           {"kind", "resolution_window_bridge_miss"},
           {"retryable", true},
           {"source_window_id", id}});
}

// The accessibility window behind a saved window id: its window-server record verified, then
// the one accessibility window that carries its number.
AdapterResult<std::vector<AxRef>> resolve_source_window(const Platform& p, const RefEntry& entry,
                                                        Instant until, PathBudget& budget) {
  if (auto ok = verify_source_window_record(p, entry, until); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string& id = *entry.source_window_id;
  const auto pid = static_cast<pid_t>(entry.pid);
  const auto number = parse_window_id(id);
  if (!number) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs, fmt::format("Invalid window id: '{}'", id)),
        "Window ids come from 'list-windows' (format w-<number>)."));
  }
  // The verified number must name exactly one of the application's accessibility windows.
  dt::Accessibility& ax = p.desktop;
  std::vector<AxRef> matched;
  auto windows = root_windows(ax, ax.create_application(pid), until, budget);
  if (!windows) return std::unexpected(std::move(windows.error()));
  for (auto& w : *windows) {
    if (auto left = locator_remaining_budget(until); !left)
      return std::unexpected(std::move(left.error()));
    auto got = bridge_ax_window_to_cg(ax, w, until);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == *number) matched.push_back(std::move(w));
  }
  if (matched.size() > 1) {
    return std::unexpected(
        add_details(ambiguous_target_error_from(fmt::format(
                        "Multiple AX windows matched verified CoreGraphics window w-{}", *number)),
                    json{{"candidate_count", matched.size()},
                         {"kind", "source_window_number_ambiguous"},
                         {"source_window_id", fmt::format("w-{}", *number)}}));
  }
  if (matched.empty()) return std::unexpected(window_bridge_miss_error(id));
  return matched;
}

// The one window that carries the saved title, none when no window does; a second match
// makes the title ambiguous at once.
AdapterResult<std::vector<AxRef>> resolve_window_by_saved_title(dt::Accessibility& ax,
                                                                const RefEntry& entry,
                                                                Instant until, PathBudget& budget) {
  const std::string& title = *entry.source_window_title;
  auto windows =
      root_windows(ax, ax.create_application(static_cast<pid_t>(entry.pid)), until, budget);
  if (!windows) return std::unexpected(std::move(windows.error()));
  std::vector<AxRef> held;
  for (auto& w : *windows) {
    if (auto left = locator_remaining_budget(until); !left)
      return std::unexpected(std::move(left.error()));
    auto live = read_title_strict(ax, w, until, budget.text);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live != title) continue;
    if (!held.empty()) {
      return std::unexpected(
          add_details(ambiguous_target_error_from(
                          fmt::format("Multiple windows matched the saved title '{}'", title)),
                      json{{"candidate_count_at_least", 2},
                           {"kind", "source_window_title_ambiguous"},
                           {"title", title}}));
    }
    held.push_back(std::move(w));
  }
  return held;
}

// A saved sheet, popover or alert: in the source window, else in the focused window, and an
// alert in any window, the focused one first.
AdapterResult<std::optional<AxRef>> saved_owned_surface_root(const Platform& p,
                                                             const RefEntry& entry,
                                                             const AxRef& app, Instant until,
                                                             PathBudget& budget) {
  const SurfaceReader r{p.desktop, until};
  const SurfaceKind kind = entry.source_surface;
  if (entry.source_window_id) {
    auto windows = resolve_source_window(p, entry, until, budget);
    if (windows) return owned_surface_of(r, windows->front(), kind);
    const auto number = parse_window_id(*entry.source_window_id);
    const json* details = windows.error().details ? &*windows.error().details : nullptr;
    // A window the bridge cannot name may still own a surface that carries its number.
    if (number && details && details->is_object() &&
        details->value("kind", "") == "resolution_window_bridge_miss") {
      auto found = read_application_windows(p.desktop, app, kind, number, until);
      if (!found || *found) return found;
    }
    return std::unexpected(std::move(windows.error()));
  }
  auto focused = r.element(app, "AXFocusedWindow");
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (kind != SurfaceKind::Alert) {
    if (!*focused) return std::nullopt;
    return owned_surface_of(r, **focused, kind);
  }
  auto windows = r.elements(app, "AXWindows");
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (*focused) {
    std::erase_if(*windows, [&](const AxRef& w) { return w.id() == (*focused)->id(); });
    windows->insert(windows->begin(), std::move(**focused));
  }
  for (const AxRef& w : *windows) {
    auto found = owned_surface_of(r, w, kind);
    if (!found || *found) return found;
  }
  return std::nullopt;
}

// The root of a saved surface other than a window, none when it is not open.
AdapterResult<std::optional<AxRef>> saved_surface_root(const Platform& p, const RefEntry& entry,
                                                       Instant until, PathBudget& budget) {
  const SurfaceReader r{p.desktop, until};
  const AxRef app = p.desktop.create_application(static_cast<pid_t>(entry.pid));
  switch (entry.source_surface) {
    case SurfaceKind::Focused:
      return r.element(app, "AXFocusedWindow");
    case SurfaceKind::Menu:
      return first_open_menu(p.desktop, app, until);
    case SurfaceKind::Menubar:
      return read_menu_bar_root(p.desktop, app, until);
    case SurfaceKind::Sheet:
    case SurfaceKind::Popover:
    case SurfaceKind::Alert:
      return saved_owned_surface_root(p, entry, app, until, budget);
    case SurfaceKind::Dock:
      return app;
    case SurfaceKind::MenuBarExtras:
      return r.element(app, "AXExtrasMenuBar");
    default:
      return std::nullopt;
  }
}

}  // namespace

AdapterResult<std::vector<AxRef>> anchor_roots(const Platform& p, const RefEntry& entry,
                                               Instant until, PathBudget& budget) {
  WindowRecord source;
  source.id = entry.source_window_id.value_or("");
  source.title = entry.source_window_title.value_or("");
  source.app_name = entry.source_app.value_or("");
  source.pid = static_cast<std::int32_t>(entry.pid);
  source.process_instance = entry.process_instance;
  if (entry.source_surface != SurfaceKind::Window || source.id.empty()) {
    if (auto ok = verify_source_application(p, entry, until, budget); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (entry.source_surface != SurfaceKind::Window) {
    auto root = saved_surface_root(p, entry, until, budget);
    if (!root) return std::unexpected(std::move(root.error()));
    if (*root) return std::vector<AxRef>{std::move(**root)};
    return std::unexpected(
        with_details(element_not_found_error("saved source surface"),
                     json{{"complete", true},
                          {"kind", "source_surface_absent"},
                          {"retryable", true},
                          {"surface", surface_kind_name(entry.source_surface)}}));
  }
  if (!source.id.empty()) return resolve_source_window(p, entry, until, budget);
  // A title saved empty anchors the path at the application itself.
  if (source.title.empty()) return std::vector<AxRef>{p.desktop.create_application(source.pid)};
  return resolve_window_by_saved_title(p.desktop, entry, until, budget);
}

}  // namespace tendril::macos
