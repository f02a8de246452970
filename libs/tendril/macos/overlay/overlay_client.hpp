#pragma once
// The client of the agent-cursor overlay: each control travels over one connection to the
// overlay process of its session (written whole, half-closed, acknowledged with one byte),
// and a control that needs a process finds one started, under the start lock, when nobody
// listens. Disable, and hide or show without an agent, go to every process of the session.
// Only the library's own program starts overlay processes; elsewhere an overlay nobody runs
// is simply not drawn. Runs on the caller's thread, which it blocks.

#include <filesystem>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

// The name an executable must have to start overlay processes.
inline constexpr std::string_view kOverlayProgramName = "tendril";

// One exchange by `deadline`: whether a process took the control; false when nothing listens
// at the path.
AdapterResult<bool> send_overlay_control(const std::filesystem::path& path,
                                         const CursorOverlayControl& control, Instant deadline);

// Success when the control was delivered, was not needed, or no overlay process may run.
AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl& control);

// Starts this program as the overlay process of the socket's session with `control` as its
// first control, and waits until its socket accepts; a process that does not get there is
// killed and reaped.
AdapterResult<void> spawn_overlay_child(const std::filesystem::path& path,
                                        const CursorOverlayControl& control, Instant deadline);

}  // namespace tendril::macos
