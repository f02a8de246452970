#pragma once
// The state behind the tray menu and the menu bar: the node's status the runtime writes, the
// switches, the translated texts and the unread count. Each field has its own lock; no
// operation holds two.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "node_runtime/gateway/tray_status.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

// The 30 texts of the tray, the menu bar and two window titles, in their table order. The
// pages send them translated.
struct MenuTranslations {
  std::string tooltip = "Workspace";
  std::string node_offline = "Node: Offline";
  std::string camera = "Camera";
  std::string canvas = "Canvas";
  std::string voice_wake = "Voice Wake";
  std::string exec_approvals = "Exec Approvals";
  std::string exec_ask = "Ask Every Time";
  std::string exec_auto_safe = "Auto-approve Safe";
  std::string exec_auto_all = "Auto-approve All";
  std::string switch_avatar = "Switch Avatar...";
  std::string disconnect = "Disconnect";
  std::string open_workbench = "Open Main Window";
  std::string open_messages = "Messages";
  std::string open_chat = "Voice Call";
  std::string node_management = "Node Management";
  std::string settings = "Settings...";
  std::string quit = "Quit Workspace";
  std::string status_connected = "Connected";
  std::string status_connecting = "Connecting";
  std::string status_reconnecting = "Reconnecting";
  std::string status_disconnected = "Disconnected";
  std::string status_error = "Error";
  std::string status_paired = "Paired";
  std::string status_unpaired = "Unpaired";
  std::string devices_count = "Devices ({})";
  std::string menu_about = "About Workspace";
  std::string menu_hide = "Hide Workspace";
  std::string menu_quit = "Quit Workspace";
  std::string win_node_panel = "Workspace - Node Panel";
  std::string win_canvas = "Canvas";

  bool operator==(const MenuTranslations&) const = default;
};

MenuTranslations default_menu_labels();
// The defaults with the application name in the tooltip, the quit, About and Hide items and
// the node panel's title ("Workspace" for an empty name).
MenuTranslations labels_for_app_name(std::string_view name);

class MenuState : public node_runtime::TrayStatus {
 public:
  using TrayStatus::TrayStatus;

  bool menu_camera_enabled() const;
  void set_menu_camera(bool value);
  bool menu_canvas_enabled() const;
  void set_menu_canvas(bool value);
  std::string exec_mode_text() const;
  void set_menu_exec_mode(std::string mode);

  std::optional<MenuTranslations> translations() const;
  void set_translations(MenuTranslations labels);
  std::uint32_t unread_count() const;
  // Stores the count; the one it replaced.
  std::uint32_t swap_unread_count(std::uint32_t count);

 private:
  mutable std::mutex camera_mutex_;
  bool camera_enabled_ = false;
  mutable std::mutex canvas_mutex_;
  bool canvas_enabled_ = false;
  mutable std::mutex exec_mode_mutex_;
  std::string exec_mode_ = "auto-safe";
  mutable std::mutex translations_mutex_;
  std::optional<MenuTranslations> translations_;
  mutable std::mutex unread_mutex_;
  std::uint32_t unread_count_ = 0;
};

// A copy of the menu state's table; the defaults without a state or a table.
MenuTranslations menu_label_lookup(const MenuState* menu);
// The table of the application's menu state; before there is one, the defaults with the
// product's name.
MenuTranslations app_menu_labels(framework::App& app);

}  // namespace pelto::app
