#pragma once
// What an application launch checks of the process that answers: the launch deadline as an
// instant, the process's executable, whether it is a Chromium-based renderer (an Electron or
// Chromium Embedded Framework bundle) whose accessibility must be switched on, and whether two
// launch dates name the same start.

#include <cstdint>
#include <optional>
#include <string>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// Now plus what is left of the deadline; INVALID_ARGS "Launch deadline is out of range" past
// the clock's range.
AdapterResult<Instant> launch_deadline_instant(const Deadline& deadline);
// proc_pidpath of the pid, decoded as UTF-8 with replacement; none when the call fails.
std::optional<std::string> process_executable_path(dt::ProcessTable& processes, std::int32_t pid);
// Whether the pid's executable is a bundle's main executable that ships the Electron or the
// Chromium Embedded framework; false on any failure along the way.
bool detect_chromium_renderer(dt::ProcessTable& processes, std::int32_t pid);
// Whether two launch dates (seconds since 1970) lie more than 5 seconds apart, counted in the
// kernel's whole microseconds so that exactly 5 seconds is never taken for more by rounding.
bool launch_times_differ(double a, double b);

}  // namespace tendril::macos
