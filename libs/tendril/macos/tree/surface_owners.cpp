#include "tendril/macos/tree/surface_owners.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "tendril/core/system/target_lookup.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/system/app/app_inventory.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/window_inventory.hpp"
#include "tendril/macos/tree/open_surfaces.hpp"

namespace tendril::macos {

namespace {

// The kind a listed surface is recorded under; none for the types a baseline leaves out.
std::optional<SurfaceKind> owner_surface_kind(std::string_view type) {
  if (type == "menu" || type == "context_menu") return SurfaceKind::Menu;
  if (type == "sheet") return SurfaceKind::Sheet;
  if (type == "popover") return SurfaceKind::Popover;
  if (type == "alert") return SurfaceKind::Alert;
  return std::nullopt;
}

// The applications of the query: by name, every one, or the one process instance confirmed
// over captures that agree.
AdapterResult<std::vector<AppRecord>> matching_applications(const Platform& p,
                                                            const BaselineQuery& query, Deadline d,
                                                            Instant until) {
  if (query.app_name) return find_applications(p, query.app_name, std::nullopt, d);
  if (!query.target) return list_apps(p, d);
  const ProcessTarget& target = *query.target;
  auto stable =
      stable_app_inventory(p.processes, until, false, [&]() -> AdapterResult<InventoryCapture> {
        auto taken = application_inventory_capture(p, until);
        if (!taken) return taken;
        std::erase_if(taken->records, [&](const AppRecord& r) {
          return static_cast<std::uint32_t>(r.pid) != target.pid ||
                 r.process_instance != target.instance;
        });
        if (taken->records.empty()) {
          if (auto skipped = skipped_records_error(taken->skipped))
            return std::unexpected(*skipped);
        }
        return taken;
      });
  if (!stable) return std::unexpected(std::move(stable.error()));
  return std::move(stable->capture.records);
}

}  // namespace

AdapterResult<WindowRecord> lookup_shell_surface_owner(const Platform& p, SurfaceKind surface,
                                                       Instant until) {
  const std::string_view kind = surface_kind_name(surface);
  std::vector<std::string_view> owners;
  if (surface == SurfaceKind::Dock) owners = {"com.apple.dock"};
  if (surface == SurfaceKind::MenuBarExtras) {
    owners = {"com.apple.MenuBarAgent", "com.apple.controlcenter", "com.apple.systemuiserver"};
  }
  if (owners.empty()) {
    return std::unexpected(not_delivered(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs,
                      fmt::format("'{}' is not a macOS shell surface", kind)),
        "Use dock or menu-bar-extras; open Control Center or Notification Center by clicking its "
        "menu-bar-extras item")));
  }
  // One capture: an owner is a system process, and a second capture would only slow the lookup.
  auto captured = list_workspace_applications(p, std::nullopt, std::nullopt, until);
  if (!captured) return std::unexpected(std::move(captured.error()));
  for (std::string_view bundle : owners) {
    for (const AppRecord& app : captured->records) {
      if (app.bundle_id != bundle) continue;
      auto pid = pid_to_i32(static_cast<std::uint32_t>(app.pid));
      if (!pid) return std::unexpected(std::move(pid.error()));
      if (surface == SurfaceKind::MenuBarExtras) {
        auto extras = read_extras_menu_bar(p.desktop, *pid, until);
        if (!extras) return std::unexpected(std::move(extras.error()));
        if (!*extras) continue;
      }
      return app_target_spec(app);
    }
  }
  if (auto skipped = skipped_records_error(captured->skipped)) return std::unexpected(*skipped);
  return std::unexpected(
      adapter_error(ErrorCode::WindowNotFound,
                    fmt::format("No running process presents the '{}' surface", kind)));
}

AdapterResult<WindowRecord> shell_surface_owner(const Platform& p, SurfaceKind surface,
                                                Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  return lookup_shell_surface_owner(p, surface, *until);
}

AdapterResult<std::vector<OwnerSurface>> owner_surfaces(const Platform& p,
                                                        const std::vector<AppRecord>& applications,
                                                        Deadline d) {
  std::vector<OwnerSurface> out;
  for (const AppRecord& app : applications) {
    if (!app.process_instance)
      return std::unexpected(stale_ref_error("Surface owner lacks a process instance"));
    const ProcessTarget target{static_cast<std::uint32_t>(app.pid), *app.process_instance};
    if (auto live = resolve_process_target(p.processes, target); !live)
      return std::unexpected(std::move(live.error()));
    auto surfaces = focused_window_surface(p, target, d);
    if (!surfaces) return std::unexpected(std::move(surfaces.error()));
    for (ReportSurface& s : *surfaces) {
      const auto kind = owner_surface_kind(s.type);
      if (!kind) continue;
      out.push_back(OwnerSurface{app.name, *app.process_instance, std::move(s.id),
                                 std::move(s.title), app.pid, *kind});
    }
  }
  return out;
}

AdapterResult<SignalBaseline> signal_baseline(const Platform& p, const BaselineQuery& query,
                                              Deadline d) {
  const auto between_steps = [&]() -> AdapterResult<void> {
    if (!deadline_is_expired(d)) return {};
    return std::unexpected(app_busy_timeout_error("Signal baseline capture timed out"));
  };
  // A deadline already gone ends the capture under its own name, as one gone between steps.
  if (auto ok = between_steps(); !ok) return std::unexpected(std::move(ok.error()));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  if (auto ok = between_steps(); !ok) return std::unexpected(std::move(ok.error()));
  SignalBaseline baseline;
  auto apps = matching_applications(p, query, d, *until);
  if (!apps) return std::unexpected(std::move(apps.error()));
  baseline.applications = std::move(*apps);
  if (auto ok = between_steps(); !ok) return std::unexpected(std::move(ok.error()));
  for (const AppRecord& app : baseline.applications) {
    auto pid = pid_to_i32(static_cast<std::uint32_t>(app.pid));
    if (!pid) return std::unexpected(std::move(pid.error()));
    if (auto armed =
            arm_ax_messaging_timeout(p.desktop, p.desktop.create_application(*pid), *until);
        !armed) {
      return std::unexpected(std::move(armed.error()));
    }
  }
  if (auto ok = between_steps(); !ok) return std::unexpected(std::move(ok.error()));
  if (!query.app_name || !baseline.applications.empty()) {
    auto windows = global_window_inventory(p, WindowQuery{query.app_name, false}, *until);
    if (!windows) return std::unexpected(std::move(windows.error()));
    baseline.windows = std::move(*windows);
  }
  if (auto ok = between_steps(); !ok) return std::unexpected(std::move(ok.error()));
  if (query.app_name || query.target) {
    auto surfaces = owner_surfaces(p, baseline.applications, d);
    if (!surfaces) return std::unexpected(std::move(surfaces.error()));
    baseline.surfaces = std::move(*surfaces);
  }
  if (auto ok = between_steps(); !ok) return std::unexpected(std::move(ok.error()));
  baseline.windows_captured = baseline.applications_captured = baseline.surfaces_captured = true;
  return baseline;
}

}  // namespace tendril::macos
