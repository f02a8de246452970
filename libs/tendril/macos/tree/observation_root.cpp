#include "tendril/macos/tree/observation_root.hpp"

#include <fmt/format.h>

#include <optional>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/owned_surfaces.hpp"
#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

// The first open menu, or the menu bar, which must say it is one.
AdapterResult<AxRef> menu_root(dt::Accessibility& ax, const AxRef& app,
                               const ObservationRequest& request, Instant until) {
  const SurfaceKind surface = request.surface;
  if (surface == SurfaceKind::Menu) {
    auto menu = first_open_menu(ax, app, until);
    if (!menu) return std::unexpected(std::move(menu.error()));
    if (*menu) return std::move(**menu);
    return std::unexpected(surface_absent_error(
        surface_kind_name(surface), request.scope == 0 ? "No open menu" : "No open context menu"));
  }
  auto bar = read_menu_bar_root(ax, app, until);
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (*bar) return std::move(**bar);
  return std::unexpected(surface_absent_error(surface_kind_name(surface), "No menu bar found"));
}

// The sheet, popover or alert of the target window; a window accessibility does not expose
// may still own a surface with its number.
AdapterResult<AxRef> owned_surface_root(const Platform& p, const AxRef& app,
                                        const WindowRecord& target, SurfaceKind surface,
                                        Instant until) {
  dt::Accessibility& ax = p.desktop;
  auto window = resolve_window_by_title(p, target, until);
  if (!window) {
    const json* details = window.error().details ? &*window.error().details : nullptr;
    const auto number = parse_window_id(target.id);
    if (!number || !details || !details->is_object() ||
        details->value("kind", "") != "window_without_accessibility_element") {
      return std::unexpected(std::move(window.error()));
    }
    auto found = read_application_windows(ax, app, surface, number, until);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
  } else {
    auto found = find_window_owned_surface(ax, *window, surface, until);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
  }
  return std::unexpected(
      adapter_error(ErrorCode::ElementNotFound,
                    fmt::format("No open {} in window {}", surface_kind_name(surface), target.id)));
}

AdapterError locator_root_handle_error(std::string_view ref_text) {
  return with_details(
      with_suggestion(stale_ref_error("Live locator root handle is null or no longer valid"),
                      "Refresh the source snapshot and retry the locator"),
      json{{"kind", "locator_root_invalid"}, {"root_ref", ref_text}});
}

// An element of an earlier observation: its saved process identity is checked, and its handle
// must hold one of this adapter's elements, before anything is asked of the application.
AdapterResult<AxRef> locator_root(const Platform& p, const ElementTarget& root) {
  const RefEntry& entry = root.entry;
  if (!entry.process_instance || entry.process_instance->empty())
    return std::unexpected(stale_ref_error("Live locator root has no process instance identity"));
  auto pid = pid_to_i32(entry.pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto same = check_process_instance_token(p.processes, *pid, *entry.process_instance);
  if (!same && same.error().code == ErrorCode::InvalidArgs) {
    return std::unexpected(
        stale_ref_error("Live locator root has a malformed process instance identity"));
  }
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same)
    return std::unexpected(
        stale_ref_error("Live locator root process instance is no longer running"));
  const AxRef* element = element_of(root.element);
  if (!element || element->is_null())
    return std::unexpected(locator_root_handle_error(root.ref_text));
  return *element;
}

}  // namespace

AdapterResult<AxRef> observation_root(const Platform& p, const ObservationRequest& request,
                                      Instant until) {
  if (request.scope == kElementScope) {
    if (!request.element) return std::unexpected(locator_root_handle_error(""));
    return locator_root(p, *request.element);
  }
  dt::Accessibility& ax = p.desktop;
  const WindowRecord& target = request.target;
  const AxRef app = ax.create_application(target.pid);
  auto app_element = [&](std::string_view attribute) -> std::optional<AxRef> {
    Read r = copy_until(ax, app, attribute, until);
    return r.code == 0 ? as_element(r.value) : std::nullopt;
  };
  const SurfaceKind surface = request.surface;
  if (surface == SurfaceKind::Menu || surface == SurfaceKind::Menubar)
    return menu_root(ax, app, request, until);
  if (request.scope == 0)
    return std::unexpected(platform_unsupported_error("application snapshot surface"));
  switch (surface) {
    case SurfaceKind::Window:
      if (target.id.empty()) return app;
      return resolve_window_by_title(p, target, until);
    case SurfaceKind::Focused:
      if (auto w = app_element("AXFocusedWindow")) return *w;
      return std::unexpected(adapter_error(ErrorCode::ElementNotFound, "No focused surface found"));
    case SurfaceKind::Sheet:
    case SurfaceKind::Popover:
    case SurfaceKind::Alert:
      return owned_surface_root(p, app, target, surface, until);
    case SurfaceKind::Dock:
      if (target.id.empty()) return app;
      break;
    case SurfaceKind::MenuBarExtras: {
      auto extras = read_extras_menu_bar(ax, target.pid, until);
      if (!extras) return std::unexpected(std::move(extras.error()));
      if (*extras) return std::move(**extras);
      return std::unexpected(adapter_error(ErrorCode::ElementNotFound, "No menu bar extras found"));
    }
    default:
      break;
  }
  return std::unexpected(platform_unsupported_error("snapshot surface"));
}

}  // namespace tendril::macos
