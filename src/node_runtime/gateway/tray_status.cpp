#include "node_runtime/gateway/tray_status.hpp"

#include "common/sync/locked.hpp"

namespace pelto::node_runtime {

TrayStatus::TrayStatus(std::function<void()> schedule_tray_rebuild)
    : rebuild_(std::move(schedule_tray_rebuild)) {}

void TrayStatus::schedule_tray_rebuild() const {
  if (rebuild_) rebuild_();
}

bool TrayStatus::menu_node_connected() const {
  return pelto::sync::locked_copy(connected_mutex_, node_connected_);
}

void TrayStatus::set_menu_node_connected(const std::string& avatar_name) {
  bool was_connected;
  {
    std::lock_guard lock(connected_mutex_);
    was_connected = node_connected_;
    node_connected_ = true;
  }
  bool same_status;
  {
    std::lock_guard lock(status_mutex_);
    same_status =
        node_status_ && node_status_->first == avatar_name && node_status_->second == "connected";
    node_status_.emplace(avatar_name, "connected");
  }
  if (!(was_connected && same_status)) schedule_tray_rebuild();
}

void TrayStatus::set_menu_node_status_text(const std::string& state) {
  bool changed = false;
  {
    std::lock_guard lock(status_mutex_);
    if (!node_status_) return;
    changed = node_status_->second != state;
    node_status_->second = state;
  }
  if (changed) schedule_tray_rebuild();
}

void TrayStatus::clear_menu_node_status() {
  bool changed = false;
  {
    std::lock_guard lock(connected_mutex_);
    changed |= node_connected_;
    node_connected_ = false;
  }
  {
    std::lock_guard lock(status_mutex_);
    changed |= node_status_.has_value();
    node_status_.reset();
  }
  {
    std::lock_guard lock(devices_mutex_);
    changed |= !devices_.empty();
    devices_.clear();
  }
  if (changed) schedule_tray_rebuild();
}

void TrayStatus::set_menu_devices(std::vector<NodeInfo> devices) {
  bool changed;
  {
    std::lock_guard lock(devices_mutex_);
    changed = devices != devices_;
    devices_ = std::move(devices);
  }
  if (changed) schedule_tray_rebuild();
}

std::optional<std::pair<std::string, std::string>> TrayStatus::node_status() const {
  return pelto::sync::locked_copy(status_mutex_, node_status_);
}

std::vector<NodeInfo> TrayStatus::devices() const {
  return pelto::sync::locked_copy(devices_mutex_, devices_);
}

}  // namespace pelto::node_runtime
