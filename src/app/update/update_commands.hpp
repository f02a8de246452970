#pragma once
// The pages' update commands over the self-update facility: which endpoint, with which
// Authorization, without a proxy for private hosts, the placeholder download host rebased onto
// the caller's server, the expected version, and progress events.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/framework/app.hpp"

namespace pelto::app::update {

struct UpdateSettings {
  std::string public_key;             // PELTO_UPDATE_PUBLIC_KEY, default the release key
  std::filesystem::path install_dir;  // PELTO_INSTALL_DIR, default the executable's folder
  std::string placeholder_host;       // PELTO_UPDATE_PLACEHOLDER_HOST
  std::string current_version;
  std::chrono::milliseconds timeout{30'000};
};
UpdateSettings update_settings_from_environment(std::string current_version);

inline constexpr std::string_view kUpdateProgressEvent = "desktop-update://progress";

framework::Result<framework::Json> check_runtime_update(const UpdateSettings& settings,
                                                        const std::string& endpoint,
                                                        const std::optional<std::string>& auth);
// Emits progress to every page of `app`.
framework::Result<framework::Json> install_runtime_update(
    framework::App& app, const UpdateSettings& settings, const std::string& endpoint,
    const std::string& server_url, const std::optional<std::string>& auth,
    const std::optional<std::string>& expected_version);

}  // namespace pelto::app::update
