#pragma once
// Voice wake as the application composes it: its proxy state, tray, mini chat and the
// private-host rule, with an audio input, and whether the saved settings turn it on.

#include <filesystem>
#include <memory>

#include "platform/framework/app.hpp"
#include "voice_wake/voice_wake.hpp"

namespace pelto::app {

using pelto::voice_wake::VoiceWakeState;
using pelto::voice_wake::VoiceWakeStatus;

// What voice wake takes from the application: its proxy state, tray, mini chat and the
// private-host rule, with this audio input.
pelto::voice_wake::VoiceWakeServices voice_wake_services(
    framework::App& app, std::shared_ptr<pelto::desktop::AudioHost> audio);
std::shared_ptr<VoiceWakeState> make_voice_wake_state(
    framework::App& app, const std::filesystem::path& data_dir, bool enabled,
    std::shared_ptr<pelto::desktop::AudioHost> audio);

// "voice-wake.json" {"enabled": bool}; false when missing, unreadable or malformed.
bool load_voice_wake_enabled(const std::filesystem::path& data_dir);

}  // namespace pelto::app
