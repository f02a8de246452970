#pragma once
// The pages' native HTTP upload commands.

#include <string_view>
#include <unordered_map>

#include "app/router/front_end_router.hpp"

namespace pelto::app::router {

const std::unordered_map<std::string_view, AsyncCommandHandler>& upload_async_commands();

}  // namespace pelto::app::router
