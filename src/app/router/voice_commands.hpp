#pragma once
// The pages' voice-wake commands, by name.

#include <string_view>
#include <unordered_map>

#include "app/router/front_end_router.hpp"

namespace pelto::app::router {

const std::unordered_map<std::string_view, CommandHandler>& voice_commands();

}  // namespace pelto::app::router
