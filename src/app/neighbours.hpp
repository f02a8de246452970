#pragma once
// The least of the neighbouring subsystems that start-up and the application events need:
// the states they register, the settings files they read, the menus and tray they build.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"
#include "voice_wake/voice_wake.hpp"

namespace pelto::node_runtime::browser_runtime {
class BrowserLinkHub;
}

namespace pelto::app {

// The product name, also the main window's title and the name in menu labels.
inline constexpr std::string_view kProductName = "PeLto";
// The build's version (the project's), which `pelto --version` prints and the pages read.
inline constexpr std::string_view kProductVersion = PELTO_VERSION;

// The spreadsheet engine's open workbooks and workers; start-up registers it empty.
struct SpreadsheetEngineState {
  std::mutex mu;
};

using pelto::voice_wake::VoiceWakeState;
using pelto::voice_wake::VoiceWakeStatus;

// What voice wake takes from the application: its proxy state, tray, mini chat and the
// private-host rule, with this audio input.
pelto::voice_wake::VoiceWakeServices voice_wake_services(
    framework::App& app, std::shared_ptr<pelto::desktop::AudioHost> audio);
std::shared_ptr<VoiceWakeState> make_voice_wake_state(
    framework::App& app, const std::filesystem::path& data_dir, bool enabled,
    std::shared_ptr<pelto::desktop::AudioHost> audio);

// The browser link's hub as far as the unread badge goes: the last count sent to the
// extensions, and how a message reaches them.
class BrowserHubState {
 public:
  explicit BrowserHubState(std::function<void(const std::string&)> send = {})
      : send_(std::move(send)) {}
  explicit BrowserHubState(
      std::shared_ptr<pelto::node_runtime::browser_runtime::BrowserLinkHub> hub)
      : hub_(std::move(hub)) {}
  // Stores the count; the one it replaced.
  std::uint32_t swap_last_badge(std::uint32_t count);
  void send_to_extensions(const std::string& message) const;

 private:
  std::atomic<std::uint32_t> last_badge_{0};
  std::function<void(const std::string&)> send_;
  std::shared_ptr<pelto::node_runtime::browser_runtime::BrowserLinkHub> hub_;
};

// "voice-wake.json" {"enabled": bool}; false when missing, unreadable or malformed.
bool load_voice_wake_enabled(const std::filesystem::path& data_dir);

// Creates the data directory and its "transfers" and "security" subdirectories; a failure is
// logged and the others are still tried.
void create_runtime_directories(const std::filesystem::path& data_dir);

// Deletes "project-workspaces/uploads" with everything in it, when it exists.
void clean_abandoned_uploads(const std::filesystem::path& data_dir);

}  // namespace pelto::app
