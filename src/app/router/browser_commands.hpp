#pragma once
// The pages' browser commands: the browser link's status, browser-runtime calls and their
// cancellation, extension management calls, and the pages' answers to bridge requests.

#include <string_view>
#include <unordered_map>

#include "app/router/front_end_router.hpp"

namespace pelto::app::router {

const std::unordered_map<std::string_view, CommandHandler>& browser_commands();
const std::unordered_map<std::string_view, AsyncCommandHandler>& browser_async_commands();

}  // namespace pelto::app::router
