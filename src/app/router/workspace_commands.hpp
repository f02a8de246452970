#pragma once
// The pages' commands on project workspaces, file-access policy and transfers that run on the
// asynchronous runtime.

#include <string_view>
#include <unordered_map>

#include "app/router/front_end_router.hpp"

namespace pelto::app::router {

const std::unordered_map<std::string_view, AsyncCommandHandler>& workspace_async_commands();

}  // namespace pelto::app::router
