#include "app/menu/menu_bar.hpp"

#include "app/menu/icons.hpp"
#include "app/menu/tray.hpp"
#include "common/log/log.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
namespace json = pelto::json;
using T = MenuTranslations;
using Item = fw::MenuItem;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::menu"); }

const std::vector<json::Field<T>>& translation_fields() {
  static const std::vector<json::Field<T>> kFields = [] {
    std::vector<json::Field<T>> f;
    f.push_back(json::field("tooltip", &T::tooltip));
    f.push_back(json::field("nodeOffline", &T::node_offline));
    f.push_back(json::field("camera", &T::camera));
    f.push_back(json::field("canvas", &T::canvas));
    f.push_back(json::field("voiceWake", &T::voice_wake).defaulted_in_objects());
    f.push_back(json::field("execApprovals", &T::exec_approvals));
    f.push_back(json::field("execAsk", &T::exec_ask));
    f.push_back(json::field("execAutoSafe", &T::exec_auto_safe));
    f.push_back(json::field("execAutoAll", &T::exec_auto_all));
    f.push_back(json::field("switchAvatar", &T::switch_avatar));
    f.push_back(json::field("disconnect", &T::disconnect));
    f.push_back(json::field("openWorkbench", &T::open_workbench).defaulted_in_objects());
    f.push_back(json::field("openMessages", &T::open_messages).defaulted_in_objects());
    f.push_back(json::field("openChat", &T::open_chat));
    f.push_back(json::field("nodeManagement", &T::node_management));
    f.push_back(json::field("settings", &T::settings));
    f.push_back(json::field("quit", &T::quit));
    f.push_back(json::field("statusConnected", &T::status_connected));
    f.push_back(json::field("statusConnecting", &T::status_connecting));
    f.push_back(json::field("statusReconnecting", &T::status_reconnecting));
    f.push_back(json::field("statusDisconnected", &T::status_disconnected));
    f.push_back(json::field("statusError", &T::status_error));
    f.push_back(json::field("statusPaired", &T::status_paired));
    f.push_back(json::field("statusUnpaired", &T::status_unpaired));
    f.push_back(json::field("devicesCount", &T::devices_count));
    f.push_back(json::field("menuAbout", &T::menu_about));
    f.push_back(json::field("menuHide", &T::menu_hide));
    f.push_back(json::field("menuQuit", &T::menu_quit));
    f.push_back(json::field("winNodePanel", &T::win_node_panel));
    f.push_back(json::field("winCanvas", &T::win_canvas));
    return f;
  }();
  return kFields;
}

Item predefined(std::string id, std::string text, std::string kind, std::string accelerator = {}) {
  return Item{Item::Kind::Predefined,
              std::move(id),
              std::move(text),
              true,
              false,
              std::move(accelerator),
              std::move(kind),
              {}};
}
Item separator() { return Item{Item::Kind::Separator, {}, {}, true, false, {}, {}, {}}; }

}  // namespace

json::Result<MenuTranslations> read_menu_translations(const json::Value& value) {
  return json::read_record(value, "struct MenuTranslations", translation_fields(),
                           default_menu_labels());
}

fw::Result<fw::Menu> menu_build(fw::App& app, const MenuTranslations& labels) {
  auto icon = app.decode_image(about_icon_png());
  if (!icon) return std::unexpected(icon.error());
  const std::string name =
      app.config().product_name.empty() ? std::string("Workspace") : app.config().product_name;
  // Each item is made by the framework, so the first one it refuses ends the build.
  fw::Result<> failed;
  auto make = [&](Item item) -> Item {
    if (!failed) return {};
    auto made = app.menu_item(std::move(item));
    if (!made) {
      failed = std::unexpected(made.error());
      return {};
    }
    return std::move(*made);
  };
  auto about = predefined("about", labels.menu_about, "about");
  about.about = fw::AboutMetadata{name, app.config().version, std::string(about_icon_png())};
  auto application = make(Item{Item::Kind::Submenu, "app", name, true, false, {}, {}, {}});
  application.children = {
      make(std::move(about)),
      make(separator()),
      make(predefined("hide", labels.menu_hide, "hide", "Cmd+H")),
      make(predefined("hide-others", "Hide Others", "hide_others", "Cmd+Alt+H")),
      make(predefined("show-all", "Show All", "show_all")),
      make(separator()),
      make(predefined("menu-quit", labels.menu_quit, "quit", "Cmd+Q"))};
  auto edit = make(Item{Item::Kind::Submenu, "edit", "Edit", true, false, {}, {}, {}});
  edit.children = {make(predefined("undo", "Undo", "undo", "Cmd+Z")),
                   make(predefined("redo", "Redo", "redo", "Cmd+Shift+Z")),
                   make(separator()),
                   make(predefined("cut", "Cut", "cut", "Cmd+X")),
                   make(predefined("copy", "Copy", "copy", "Cmd+C")),
                   make(predefined("paste", "Paste", "paste", "Cmd+V")),
                   make(predefined("select-all", "Select All", "select_all", "Cmd+A"))};
  auto window = make(Item{Item::Kind::Submenu, "window", "Window", true, false, {}, {}, {}});
  window.children = {make(predefined("minimize", "Minimize", "minimize", "Cmd+M")),
                     make(predefined("maximize", "Maximize", "maximize")), make(separator()),
                     make(predefined("close-window", "Close Window", "close_window", "Cmd+W"))};
  if (!failed) return std::unexpected(failed.error());
  logger()->info("[menu] app menu built");
  return fw::Menu{{std::move(application), std::move(edit), std::move(window)}};
}

void update_menu_translations(fw::App& app, MenuTranslations labels) {
  (void)app.update_tray(kTrayId, [&](fw::TrayIcon& t) { t.tooltip = labels.tooltip; });
  auto menu = app.try_state<MenuState>();
  bool changed = menu_label_lookup(menu.get()) != labels;
  if (menu) menu->set_translations(std::move(labels));
  if (!changed) return;
  schedule_tray_rebuild(app);
  if (!menu) return;
  auto bar = menu_build(app, menu_label_lookup(menu.get()));
  if (!bar) {
    logger()->error("Failed to build app menu: {}", bar.error().message);
    return;
  }
  if (auto set = app.set_menu(std::move(*bar)); !set)
    logger()->error("Failed to set app menu: {}", set.error().message);
}

}  // namespace pelto::app
