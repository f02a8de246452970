#pragma once
// The shell's system commands: server windows, the package server address, system facts,
// file identity, the system notification, and the screen and microphone permissions.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/faces/permissions.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

// Aborts every native upload, then destroys "mini-chat", "canvas" and "approval" in that
// order; the first failure stops it.
framework::Result<> close_server_windows(framework::App& app);
// Reloads every window's page but the caller's.
framework::Result<> reload_server_windows(framework::App& app, const std::string& caller);

// The resource directory: PELTO_RESOURCE_DIR, else "resources" beside the executable.
std::string default_resource_dir();
// The origin of package-server.json's baseUrl, null when the bundle lists no such resource.
framework::Result<framework::Json> get_package_server(const framework::App& app);

// {os, arch, target} of this build.
framework::Json system_info();
// Whether the two paths lead to one file (device and inode); any failure is false.
bool is_same_file(const std::string& a, const std::string& b);

// Screen capture: preflight, then the request, then the 1x1 probe.
bool ensure_screen_capture_access(desktop::Permissions& permissions);
// "authorized", "denied" or "restricted"; a first request waits at most `bound`.
std::string request_microphone_permission(
    desktop::Permissions& permissions, std::chrono::milliseconds bound = std::chrono::seconds(60));
inline constexpr std::string_view kMicrophoneSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

}  // namespace pelto::app
