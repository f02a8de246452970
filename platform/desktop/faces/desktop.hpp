#pragma once
// The desktop as the automation adapter reads it: its accessibility, window-server, display,
// workspace and input faces, behind one handle.

#include "platform/desktop/faces/accessibility.hpp"
#include "platform/desktop/faces/display_services.hpp"
#include "platform/desktop/faces/input.hpp"
#include "platform/desktop/faces/window_server.hpp"
#include "platform/desktop/faces/workspace.hpp"

namespace pelto::desktop {

class Desktop : public Accessibility,
                public WindowServer,
                public DisplayServices,
                public Workspace,
                public InputDevice {};

}  // namespace pelto::desktop
