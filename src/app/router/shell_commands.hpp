#pragma once
// The application shell's own commands (windows, menus, tray, system facts), by name.

#include <string_view>
#include <unordered_map>

#include "app/router/front_end_router.hpp"

namespace pelto::app::router {

const std::unordered_map<std::string_view, CommandHandler>& shell_commands();
// Those that wait on the node runtime.
const std::unordered_map<std::string_view, AsyncCommandHandler>& shell_async_commands();

}  // namespace pelto::app::router
