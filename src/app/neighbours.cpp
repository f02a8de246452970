#include "app/neighbours.hpp"

#include <shared_mutex>

#include "app/menu/tray.hpp"
#include "app/mini_chat.hpp"
#include "app/proxy_state.hpp"
#include "app/upstream_http.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"

namespace pelto::app {
pelto::voice_wake::VoiceWakeServices voice_wake_services(
    framework::App& app, std::shared_ptr<pelto::desktop::AudioHost> audio) {
  pelto::voice_wake::VoiceWakeServices services;
  services.proxy = [&app]() -> std::optional<pelto::voice_wake::ProxyEndpoint> {
    auto proxy = app.try_state<ProxyState>();
    if (!proxy) return std::nullopt;
    std::shared_lock lock(proxy->lock());
    return pelto::voice_wake::ProxyEndpoint{proxy->fields().api_base_url,
                                            proxy->fields().auth_token};
  };
  services.schedule_tray_rebuild = [&app] { schedule_tray_rebuild(app); };
  services.present_mini_chat = [&app] { return present_mini_chat(app); };
  services.is_private_host = [](std::string_view url) { return is_private_network_host(url); };
  services.audio = std::move(audio);
  return services;
}

std::shared_ptr<VoiceWakeState> make_voice_wake_state(
    framework::App& app, const std::filesystem::path& data_dir, bool enabled,
    std::shared_ptr<pelto::desktop::AudioHost> audio) {
  return std::make_shared<VoiceWakeState>(app, data_dir / pelto::voice_wake::kSettingsFile, enabled,
                                          voice_wake_services(app, std::move(audio)));
}

bool load_voice_wake_enabled(const std::filesystem::path& data_dir) {
  return pelto::voice_wake::read_voice_wake_enabled(data_dir / pelto::voice_wake::kSettingsFile);
}

std::uint32_t BrowserHubState::swap_last_badge(std::uint32_t count) {
  return hub_ ? hub_->swap_unread(count) : last_badge_.exchange(count);
}

void BrowserHubState::send_to_extensions(const std::string& message) const {
  if (hub_) hub_->send_to_all_links(message);
  if (send_) send_(message);
}

void create_runtime_directories(const std::filesystem::path& data_dir) {
  auto log = pelto::log::get("app::startup");
  for (const auto& dir : {data_dir, data_dir / "transfers", data_dir / "security"}) {
    if (auto made = pelto::files::ensure_dir(dir, pelto::files::kPrivateDirMode); !made) {
      log->error("Failed to create runtime directory {}: {}", dir.string(), made.error().reason());
    }
  }
}

void clean_abandoned_uploads(const std::filesystem::path& data_dir) {
  auto uploads = data_dir / "project-workspaces" / "uploads";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(uploads, ec))) return;
  std::filesystem::remove_all(uploads, ec);
  if (ec) {
    pelto::log::get("app::startup")
        ->warn("Failed to clean abandoned workspace uploads: {}", ec.message());
  }
}

}  // namespace pelto::app
