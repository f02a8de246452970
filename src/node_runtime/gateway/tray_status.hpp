#pragma once
// What the gateway connections show in the tray: the primary avatar's connection status and
// the gateway's device list. The application's menu state builds on it; each field has its
// own lock, no operation holds two, and every change that alters what the tray shows asks
// for a rebuild through the hook.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

class TrayStatus {
 public:
  // `schedule_tray_rebuild` queues a full rebuild of the tray and returns at once.
  explicit TrayStatus(std::function<void()> schedule_tray_rebuild = {});
  virtual ~TrayStatus() = default;

  bool menu_node_connected() const;
  // The avatar's node is connected: status (name, "connected").
  void set_menu_node_connected(const std::string& avatar_name);
  // Replaces the state text of a held status; does nothing without one.
  void set_menu_node_status_text(const std::string& state);
  // Not connected, no status, no devices.
  void clear_menu_node_status();
  void set_menu_devices(std::vector<NodeInfo> devices);

  std::optional<std::pair<std::string, std::string>> node_status() const;
  std::vector<NodeInfo> devices() const;

  // Queues a full rebuild of the tray (any thread).
  void request_tray_rebuild() const { schedule_tray_rebuild(); }

 private:
  void schedule_tray_rebuild() const;

  std::function<void()> rebuild_;
  mutable std::mutex connected_mutex_;
  bool node_connected_ = false;
  mutable std::mutex status_mutex_;
  std::optional<std::pair<std::string, std::string>> node_status_;
  mutable std::mutex devices_mutex_;
  std::vector<NodeInfo> devices_;
};

}  // namespace pelto::node_runtime
