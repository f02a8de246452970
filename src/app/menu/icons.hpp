#pragma once
// The built-in images: the About panel's icon and the tray icon.

#include <string_view>

namespace pelto::app {

std::string_view about_icon_png();
std::string_view tray_icon_png();

}  // namespace pelto::app
