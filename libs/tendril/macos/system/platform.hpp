#pragma once
// What the adapter's operations read the live system through: the desktop's faces and the
// kernel's process table. The adapter lends both to each operation; nothing keeps them.

#include "platform/desktop/faces/desktop.hpp"
#include "platform/desktop/system/processes.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

struct Platform {
  dt::Desktop& desktop;
  dt::ProcessTable& processes;
};

}  // namespace tendril::macos
