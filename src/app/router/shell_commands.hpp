#pragma once
// The application shell's own commands (windows, menus, tray, system facts).

#include "app/router/command_table.hpp"
