#include "app/voice/voice_wake_services.hpp"

#include <shared_mutex>

#include "app/menu/tray.hpp"
#include "app/net/upstream_http.hpp"
#include "app/proxy/proxy_state.hpp"
#include "app/windows/mini_chat.hpp"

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

}  // namespace pelto::app
