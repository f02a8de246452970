#pragma once
// The node panel: one window over "/node-panel?tab=..." where the user manages the node.

#include <string>
#include <string_view>

#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::string_view kNodePanelLabel = "node-panel";
inline constexpr std::string_view kNodePanelSwitchTabEvent = "node-panel://switch-tab";

// Main thread only: brings the panel forward and tells its page the tab, or builds it
// with the tab in its address and the title, which the caller takes from the label table.
void create_or_show_node_panel(framework::App& app, const std::string& tab,
                               const std::string& title);

// Queues create_or_show_node_panel on the main thread without waiting for the window.
framework::Result<> open_node_panel(framework::App& app, const std::string& tab, std::string title);

}  // namespace pelto::app
