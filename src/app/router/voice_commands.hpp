#pragma once
// The pages' voice-wake commands.

#include "app/router/command_table.hpp"
