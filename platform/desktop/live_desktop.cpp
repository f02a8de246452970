#include "platform/desktop/live_desktop.hpp"

#include "platform/desktop/simulated/simulated_desktop.hpp"

namespace pelto::desktop {

DesktopResult<DesktopFaces> live_desktop_faces() {
  auto desktop = live_desktop();
  if (!desktop) return std::unexpected(desktop.error());
  return DesktopFaces{*desktop, *desktop};
}

DesktopResult<DesktopFaces> guest_desktop_faces() {
  auto desktop = SimulatedDesktop::parse("{}");
  if (!desktop) return std::unexpected(DesktopError::unavailable(desktop.error()));
  return DesktopFaces{*desktop, *desktop};
}

std::shared_ptr<Workspace> shared_workspace() {
  if (auto desktop = live_desktop()) return *desktop;
  // A scene that does not load leaves an empty workspace, never none.
  static const std::shared_ptr<SimulatedDesktop> empty = SimulatedDesktop::parse("{}").value();
  return empty;
}

}  // namespace pelto::desktop
