#include "app/menu/menu_state.hpp"

#include <utility>

#include "common/sync/locked.hpp"

namespace pelto::app {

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

std::string MenuState::exec_mode_text() const {
  return pelto::sync::locked_copy(exec_mode_mutex_, exec_mode_);
}

void MenuState::set_menu_exec_mode(std::string mode) {
  std::lock_guard lock(exec_mode_mutex_);
  exec_mode_ = std::move(mode);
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

MenuTranslations app_menu_labels(framework::App& app) {
  if (auto menu = app.try_state<MenuState>()) return menu_label_lookup(menu.get());
  return labels_for_app_name(app.config().product_name);
}

}  // namespace pelto::app
