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

namespace pelto::node_runtime::filesystem {
class FsPolicyState;
}

namespace pelto::app {

// The product name, also the main window's title and the name in menu labels.
inline constexpr std::string_view kProductName = "PeLto";
inline constexpr std::string_view kProductVersion = "5.34.0";

// The spreadsheet engine's open workbooks and workers; start-up registers it empty.
struct SpreadsheetEngineState {
  std::mutex mu;
};

// Voice wake as far as the shell touches it: the persisted switch and the windows that
// hold the microphone.
class VoiceWakeState {
 public:
  // `data_dir` is where the switch is saved; `available` whether voice wake can run here.
  explicit VoiceWakeState(bool enabled, std::filesystem::path data_dir = {}, bool available = false)
      : enabled_(enabled), data_dir_(std::move(data_dir)), available_(available) {}
  bool enabled() const;
  bool available() const { return available_; }
  // Changes the switch in memory, then saves it; the error text when the save failed.
  std::optional<std::string> set_enabled(bool enabled);
  void hold_mic(const std::string& label);
  // Removes the window from the holders; removing one that holds nothing does nothing.
  void release_mic_hold(const std::string& label);
  std::set<std::string> mic_holders() const;

 private:
  mutable std::mutex mu_;
  bool enabled_;
  std::filesystem::path data_dir_;
  bool available_;
  std::set<std::string> mic_holders_;
};

// What the tray reads of voice wake.
struct VoiceWakeStatus {
  bool enabled = false;
  bool available = false;
};
VoiceWakeStatus voice_wake_status_snapshot(const VoiceWakeState& state);
// Stores the switch and writes "voice-wake.json"; "failed to save voice-wake setting: ..." when
// the file cannot be written (the switch is changed all the same).
std::optional<std::string> set_voice_wake_enabled(VoiceWakeState& state, bool enabled);

// The browser link's hub as far as the unread badge goes: the last count sent to the
// extensions, and how a message reaches them.
class BrowserHubState {
 public:
  explicit BrowserHubState(std::function<void(const std::string&)> send = {})
      : send_(std::move(send)) {}
  // Stores the count; the one it replaced.
  std::uint32_t swap_last_badge(std::uint32_t count) { return last_badge_.exchange(count); }
  void send_to_extensions(const std::string& message) const {
    if (send_) send_(message);
  }

 private:
  std::atomic<std::uint32_t> last_badge_{0};
  std::function<void(const std::string&)> send_;
};

// "voice-wake.json" {"enabled": bool}; false when missing, unreadable or malformed.
bool load_voice_wake_enabled(const std::filesystem::path& data_dir);

// "fs_policy.json" {"allowed_dirs": [...]} (or the array form), read by the file-system
// domain's own reader; empty when missing, unreadable or malformed.
std::vector<std::string> load_fs_policy(const std::filesystem::path& data_dir);
// The file-access policy the node runtime starts with: exactly these folders ("~" expanded),
// saved back to the data directory's "fs_policy.json" when the pages change them.
std::shared_ptr<pelto::node_runtime::filesystem::FsPolicyState> initial_fs_policy(
    const std::filesystem::path& data_dir, const std::vector<std::string>& allowed_dirs);

// Creates the data directory and its "transfers" and "security" subdirectories; a failure is
// logged and the others are still tried.
void create_runtime_directories(const std::filesystem::path& data_dir);

// Deletes "project-workspaces/uploads" with everything in it, when it exists.
void clean_abandoned_uploads(const std::filesystem::path& data_dir);

}  // namespace pelto::app
