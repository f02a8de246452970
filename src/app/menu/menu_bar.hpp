#pragma once
// The menu label table as the pages send it, and the application menu bar built from it.

#include "app/menu/menu_state.hpp"
#include "common/json/json.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

// An object of the 30 keys (three optional) or an array of the 30 texts in table order.
pelto::json::Result<MenuTranslations> read_menu_translations(const pelto::json::Value& value);

// The application, Edit and Window submenus; main thread. The first failing item ends it.
framework::Result<framework::Menu> menu_build(framework::App& app, const MenuTranslations& labels);

// The page command: the tray's tooltip at once, then the table, and the menus rebuilt only
// when a text changed.
void update_menu_translations(framework::App& app, MenuTranslations labels);

}  // namespace pelto::app
