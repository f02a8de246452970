#include "tendril/macos/system/app/surface_owners.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

AdapterResult<WindowRecord> shell_surface_owner(const Platform& p, SurfaceKind surface,
                                                Deadline d) {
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
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto listed = appkit_frontmost_window_owner(*until);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (std::string_view bundle : owners) {
    for (const auto& app : listed->owners) {
      if (app.bundle_id != bundle) continue;
      if (surface == SurfaceKind::MenuBarExtras) {
        Read extras =
            copy_until(p.desktop, p.desktop.create_application(app.pid), "AXExtrasMenuBar", *until);
        if (extras.code != 0)
          return std::unexpected(surface_read_error("AXExtrasMenuBar", extras.code));
        if (!as_element(extras.value)) continue;
      }
      auto token = process_instance_token(p.processes, app.pid);
      if (!token) return std::unexpected(std::move(token.error()));
      WindowRecord owner;
      owner.app_name = app.name;
      owner.process_instance = *token;
      owner.pid = app.pid;
      return owner;
    }
  }
  return std::unexpected(
      adapter_error(ErrorCode::WindowNotFound,
                    fmt::format("No running process presents the '{}' surface", kind)));
}

}  // namespace tendril::macos
