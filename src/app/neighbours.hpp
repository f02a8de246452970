#pragma once
// The least of the neighbouring subsystems that start-up and the application events need:
// the states they register, the settings files they read, the menus and tray they build.

#include <filesystem>
#include <memory>
#include <mutex>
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

// The pages' native HTTP uploads; start-up registers it empty.
struct NativeUploadRegistry {
  std::mutex mu;
};

// The spreadsheet engine's open workbooks and workers; start-up registers it empty.
struct SpreadsheetEngineState {
  std::mutex mu;
};

// Voice wake as far as the shell touches it: the persisted switch and the windows that
// hold the microphone.
class VoiceWakeState {
 public:
  explicit VoiceWakeState(bool enabled) : enabled_(enabled) {}
  bool enabled() const;
  void hold_mic(const std::string& label);
  // Removes the window from the holders; removing one that holds nothing does nothing.
  void release_mic_hold(const std::string& label);
  std::set<std::string> mic_holders() const;

 private:
  mutable std::mutex mu_;
  bool enabled_;
  std::set<std::string> mic_holders_;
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

// The labels built from the application name.
struct MenuLabels {
  std::string tooltip;
  std::string open_workbench = "Open Main Window";
  std::string quit;
  std::string menu_about;
  std::string menu_hide;
  std::string menu_quit;
  std::string node_panel_title;
};
MenuLabels labels_for_app_name(std::string_view name);

// The application menu bar: the application submenu with About, Hide and Quit.
framework::Result<framework::Menu> menu_build(const MenuLabels& labels);

// What the tray shows; start-up registers it with the approval mode "auto-safe".
class MenuState {
 public:
  explicit MenuState(MenuLabels labels) : labels_(std::move(labels)) {}
  MenuLabels labels() const;
  std::string exec_mode() const;

 private:
  mutable std::mutex mu_;
  MenuLabels labels_;
  std::string exec_mode_ = "auto-safe";
};

inline constexpr std::string_view kTrayId = "main-tray";
// Creates the tray icon "main-tray" with its tooltip and menu.
framework::Result<> create_tray_icon(framework::App& app, const MenuLabels& labels);

}  // namespace pelto::app
