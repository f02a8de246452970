#pragma once
// What an application launch checks of the process that answers: the launch deadline as an
// instant, the process's executable, and whether it is a Chromium-based renderer (an Electron or
// Chromium Embedded Framework bundle) whose accessibility must be switched on; and the launch's
// result.

#include <cstdint>
#include <optional>
#include <string>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

// The process a launch hands back: its first window when one opened, and whether its renderer
// needs accessibility activation.
struct LaunchedApplication {
  std::optional<WindowRecord> window;
  std::string name;
  std::string process_instance;
  std::int32_t pid = 0;
  bool renderer_activation_required = false;
};

// Now plus what is left of the deadline; INVALID_ARGS "Launch deadline is out of range" past
// the clock's range.
AdapterResult<Instant> launch_deadline_instant(const Deadline& deadline);
// proc_pidpath of the pid, decoded as UTF-8 with replacement; none when the call fails.
std::optional<std::string> process_executable_path(dt::ProcessTable& processes, std::int32_t pid);
// Whether the pid's executable is a bundle's main executable that ships the Electron or the
// Chromium Embedded framework; false on any failure along the way.
bool detect_chromium_renderer(dt::ProcessTable& processes, std::int32_t pid);

}  // namespace tendril::macos
