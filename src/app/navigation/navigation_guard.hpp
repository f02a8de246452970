#pragma once
// The "desktop-navigation" plugin: keeps the main window from navigating to the upstream
// server's own workbench pages, and tells the main page about the link instead.

#include <memory>
#include <string>
#include <string_view>

#include "app/proxy/background_tasks.hpp"
#include "app/proxy/proxy_state.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app::navigation {

inline constexpr std::string_view kPluginName = "desktop-navigation";
inline constexpr std::string_view kBlockedLinkEvent = "desktop://workbench-link-blocked";

// "/workbench" itself or anything below "/workbench/".
bool is_workbench_path(std::string_view path);

// Same scheme, host and port, a missing port being the scheme's default.
bool same_origin(std::string_view a, std::string_view b);

// False (block) only for a navigation of the main page, over http or https, to a workbench
// page on the API server's origin that is not the application's own; every failure allows.
// A blocked link is announced to the main page from a task on `tasks`.
bool desktop_navigation_guard(framework::Window& window, const std::string& url,
                              const ProxyState& proxy, proxy::BackgroundTasks& tasks);

// The plugin, holding the shared proxy state for the current API base URL.
framework::Plugin navigation_plugin(std::shared_ptr<ProxyState> proxy,
                                    std::shared_ptr<proxy::BackgroundTasks> tasks);

}  // namespace pelto::app::navigation
