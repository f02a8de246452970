#pragma once
// The three commands through which the pages change the upstream of their request handler.

#include <optional>
#include <string>
#include <string_view>

#include "app/proxy/proxy_state.hpp"
#include "platform/framework/result.hpp"

namespace pelto::app::proxy {

// Trimmed, without trailing "/"; empty gives the default API base URL. A value that already
// has an http or https scheme (any letter case) is kept as typed; any other gains https, or
// http when its host is on a private network (a local server seldom has a certificate).
std::string normalise_proxy_target(std::string_view url);

// Stores the normalised URL as the API base and builds its client.
framework::Result<> set_proxy_target(ProxyState& state, std::string_view url);
// Non-blank text (trimmed, without trailing "/") becomes the MCP base with its own client;
// null or blank text clears both, so MCP requests follow the API base again.
framework::Result<> set_mcp_proxy_target(ProxyState& state, const std::optional<std::string>& url);
// Non-blank text becomes the bearer token, trimmed; null or blank text clears it.
framework::Result<> set_proxy_auth_token(ProxyState& state,
                                         const std::optional<std::string>& token);

}  // namespace pelto::app::proxy
