#pragma once
// The process's desktop through its faces, for the code that acts on this computer: one
// desktop per process, made on first use (the simulation of PELTO_DESKTOP_SCENE here).

#include <expected>
#include <memory>
#include <string>

#include "platform/desktop/faces/desktop.hpp"
#include "platform/desktop/faces/desktop_error.hpp"
#include "platform/desktop/faces/display_services.hpp"
#include "platform/desktop/faces/workspace.hpp"

namespace pelto::desktop {

struct DesktopFaces {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<DisplayServices> displays;
};

// A desktop that could not be made is Unavailable, with the scene's error, kept and answered
// again.
DesktopResult<DesktopFaces> live_desktop_faces();

// The desktop for a process another started to draw on that one's desktop (the automation
// library's overlay process), made anew at each call: it is never the live desktop, whose
// state a second process would take for its own and publish over the first's. On this
// machine an empty simulation.
DesktopResult<DesktopFaces> guest_desktop_faces();

// The process's shared workspace: the live desktop's, or an empty one when that cannot be made.
std::shared_ptr<Workspace> shared_workspace();

}  // namespace pelto::desktop
