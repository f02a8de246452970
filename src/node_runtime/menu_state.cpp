#include "node_runtime/menu_state.hpp"

#include "common/sync/locked.hpp"

namespace pelto::node_runtime {

MenuState::MenuState(std::function<void()> schedule_tray_rebuild)
    : rebuild_(std::move(schedule_tray_rebuild)) {}

void MenuState::schedule_tray_rebuild() const {
  if (rebuild_) rebuild_();
}

bool MenuState::menu_camera_enabled() const {
  return pelto::sync::locked_copy(camera_mutex_, camera_enabled_);
}

void MenuState::set_menu_camera(bool value) {
  std::lock_guard lock(camera_mutex_);
  camera_enabled_ = value;
}

bool MenuState::menu_canvas_enabled() const {
  return pelto::sync::locked_copy(canvas_mutex_, canvas_enabled_);
}

void MenuState::set_menu_canvas(bool value) {
  std::lock_guard lock(canvas_mutex_);
  canvas_enabled_ = value;
}

bool MenuState::menu_node_connected() const {
  return pelto::sync::locked_copy(connected_mutex_, node_connected_);
}

std::string MenuState::exec_mode_text() const {
  return pelto::sync::locked_copy(exec_mode_mutex_, exec_mode_);
}

void MenuState::set_menu_exec_mode(std::string mode) {
  std::lock_guard lock(exec_mode_mutex_);
  exec_mode_ = std::move(mode);
}

void MenuState::set_menu_node_connected(const std::string& avatar_name) {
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

void MenuState::set_menu_node_status_text(const std::string& state) {
  bool changed = false;
  {
    std::lock_guard lock(status_mutex_);
    if (!node_status_) return;
    changed = node_status_->second != state;
    node_status_->second = state;
  }
  if (changed) schedule_tray_rebuild();
}

void MenuState::clear_menu_node_status() {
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

void MenuState::set_menu_devices(std::vector<NodeInfo> devices) {
  bool changed;
  {
    std::lock_guard lock(devices_mutex_);
    changed = devices != devices_;
    devices_ = std::move(devices);
  }
  if (changed) schedule_tray_rebuild();
}

std::optional<std::pair<std::string, std::string>> MenuState::node_status() const {
  return pelto::sync::locked_copy(status_mutex_, node_status_);
}

std::vector<NodeInfo> MenuState::devices() const {
  return pelto::sync::locked_copy(devices_mutex_, devices_);
}

std::optional<MenuTranslations> MenuState::translations() const {
  return pelto::sync::locked_copy(translations_mutex_, translations_);
}

void MenuState::set_translations(MenuTranslations labels) {
  std::lock_guard lock(translations_mutex_);
  translations_ = std::move(labels);
}

std::uint32_t MenuState::unread_count() const {
  return pelto::sync::locked_copy(unread_mutex_, unread_count_);
}

std::uint32_t MenuState::swap_unread_count(std::uint32_t count) {
  std::lock_guard lock(unread_mutex_);
  return std::exchange(unread_count_, count);
}

MenuTranslations default_menu_labels() { return MenuTranslations{}; }

MenuTranslations labels_for_app_name(std::string_view name) {
  std::string n(name.empty() ? std::string_view("Workspace") : name);
  MenuTranslations labels;
  labels.tooltip = n;
  labels.quit = "Quit " + n;
  labels.menu_about = "About " + n;
  labels.menu_hide = "Hide " + n;
  labels.menu_quit = "Quit " + n;
  labels.win_node_panel = n + " - Node Panel";
  return labels;
}

MenuTranslations menu_label_lookup(const MenuState* menu) {
  if (menu) {
    if (auto labels = menu->translations()) return std::move(*labels);
  }
  return default_menu_labels();
}

}  // namespace pelto::node_runtime
