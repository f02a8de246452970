#pragma once
// The overlay process: the library's program started again with the protocol marker in its
// environment. It takes its first control from standard input, listens on the session's socket
// and serves one control per connection, acknowledged with one byte, drawing each on its main
// thread, until it is disabled, its session stops allowing the overlay or its socket fails.
// The pointer fades out after a quiet spell and comes back with the next control.

#include <chrono>
#include <filesystem>

#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

// How long the pointer stays without a control before it fades, and how often the session's
// manifest is read again; settings that tests shorten.
inline constexpr std::string_view kOverlayRestVariable = "TENDRIL_CURSOR_OVERLAY_REST_MS";
inline constexpr std::string_view kOverlaySessionCheckVariable =
    "TENDRIL_CURSOR_OVERLAY_SESSION_CHECK_MS";
inline constexpr std::chrono::milliseconds kOverlayRestAfter{6000};
inline constexpr std::chrono::milliseconds kOverlaySessionCheckEvery{1000};

inline constexpr char kOverlayAcknowledgement = 0x01;

AdapterResult<OverlayChildOutcome> run_cursor_overlay_child();

// The whole stream, at most one control's bytes, decoded and validated.
AdapterResult<CursorOverlayControl> read_overlay_control(int fd);
// The renderer stopped, then the socket file gone (already gone is fine).
AdapterResult<void> remove_overlay_socket(const std::filesystem::path& path);

}  // namespace tendril::macos
