#pragma once
// The pages' native HTTP upload commands.

#include "app/router/command_table.hpp"
