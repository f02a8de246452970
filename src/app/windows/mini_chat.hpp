#pragma once
// The mini chat: a small window over the "/mini-chat" page that the global shortcut, the
// tray, voice wake and three page commands bring up and put away.

#include <string_view>

#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::string_view kMiniChatLabel = "mini-chat";
inline constexpr std::string_view kMiniChatHiddenEvent = "mini-chat://hidden";

// Builds, shows and focuses the window; blocks the caller for the 200 ms pause.
framework::Result<> create_mini_chat_window(framework::App& app);
// Brings the window forward, creating it when missing.
framework::Result<> present_mini_chat(framework::App& app);
// Creates, brings forward or hides the window.
framework::Result<> toggle_mini_chat(framework::App& app);
// Tells the mini chat's page it is hidden, then hides the window.
framework::Result<> hide_mini_chat(framework::Window& window);

// Every global-shortcut event: only a press of exactly Command+Shift+T toggles.
void handle_global_shortcut(framework::App& app, const framework::Shortcut& shortcut,
                            framework::ShortcutState state);

}  // namespace pelto::app
