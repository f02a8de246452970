#pragma once
// The state behind the tray menu that the node runtime writes: connection status,
// devices, switches. Each field has its own lock; no operation holds two. Every
// change that alters what the tray shows asks for a rebuild through the hook.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelto::node_runtime {

// One device of the gateway's device list. The tray shows the first five members;
// the others still count when deciding whether it needs a rebuild.
struct NodeInfo {
  std::string node_id;
  std::optional<std::string> display_name;
  std::optional<std::string> platform;
  bool paired = false;
  bool connected = false;
  std::optional<std::string> version{};
  std::optional<std::string> core_version{};
  std::optional<std::string> ui_version{};
  std::optional<std::string> device_family{};
  std::optional<std::string> model_identifier{};
  std::optional<std::string> remote_ip{};
  std::optional<std::vector<std::string>> caps{};
  std::optional<std::vector<std::string>> commands{};

  bool operator==(const NodeInfo&) const = default;
};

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

class MenuState {
 public:
  // `schedule_tray_rebuild` queues a full rebuild of the tray and returns at once.
  explicit MenuState(std::function<void()> schedule_tray_rebuild = {});

  bool menu_camera_enabled() const;
  void set_menu_camera(bool value);
  bool menu_canvas_enabled() const;
  void set_menu_canvas(bool value);
  bool menu_node_connected() const;
  std::string exec_mode_text() const;
  void set_menu_exec_mode(std::string mode);

  // The avatar's node is connected: status (name, "connected").
  void set_menu_node_connected(const std::string& avatar_name);
  // Replaces the state text of a held status; does nothing without one.
  void set_menu_node_status_text(const std::string& state);
  // Not connected, no status, no devices.
  void clear_menu_node_status();
  void set_menu_devices(std::vector<NodeInfo> devices);

  std::optional<std::pair<std::string, std::string>> node_status() const;
  std::vector<NodeInfo> devices() const;

  std::optional<MenuTranslations> translations() const;
  void set_translations(MenuTranslations labels);
  std::uint32_t unread_count() const;
  // Stores the count; the one it replaced.
  std::uint32_t swap_unread_count(std::uint32_t count);
  // Queues a full rebuild of the tray (any thread).
  void request_tray_rebuild() const { schedule_tray_rebuild(); }

 private:
  void schedule_tray_rebuild() const;

  std::function<void()> rebuild_;
  mutable std::mutex camera_mutex_;
  bool camera_enabled_ = false;
  mutable std::mutex canvas_mutex_;
  bool canvas_enabled_ = false;
  mutable std::mutex exec_mode_mutex_;
  std::string exec_mode_ = "auto-safe";
  mutable std::mutex connected_mutex_;
  bool node_connected_ = false;
  mutable std::mutex status_mutex_;
  std::optional<std::pair<std::string, std::string>> node_status_;
  mutable std::mutex devices_mutex_;
  std::vector<NodeInfo> devices_;
  mutable std::mutex translations_mutex_;
  std::optional<MenuTranslations> translations_;
  mutable std::mutex unread_mutex_;
  std::uint32_t unread_count_ = 0;
};

// A copy of the menu state's table; the defaults without a state or a table.
MenuTranslations menu_label_lookup(const MenuState* menu);

}  // namespace pelto::node_runtime
