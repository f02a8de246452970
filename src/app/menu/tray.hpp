#pragma once
// The tray icon "main-tray": its menus built from the menu state, their rebuild and
// recovery on the main thread, and what its clicks do.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/menu/menu_state.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::string_view kTrayId = "main-tray";

// "Messages", "Messages (7)", "Messages (99+)".
std::string format_messages_label(const std::string& label, std::uint32_t count);
// "Gateway (macOS 23.4) — Disconnected".
std::string device_entry_text(const node_runtime::NodeInfo& device, const MenuTranslations& labels);

framework::Result<framework::Menu> build_tray_menu(framework::App& app, const MenuState& menu);
framework::Result<framework::Menu> build_fallback_tray_menu(framework::App& app,
                                                            const MenuState& menu);

// Main thread. The full menu (the fallback when it fails), or only the fallback.
framework::Result<> create_tray_icon(framework::App& app, const MenuState& menu, bool minimal_only);
// Any thread: queues one full rebuild on the main thread.
void schedule_tray_rebuild(framework::App& app);
void rebuild_tray(framework::App& app);
void recover_tray_icon(framework::App& app, bool minimal_only, const std::string& reason);

void reveal_main_window(framework::App& app);
void handle_tray_icon_event(framework::App& app, const framework::TrayEvent& event);
// A tray item's click; `quit` starts the application's quit.
void handle_tray_menu_event(framework::App& app, const std::string& id,
                            const std::function<void()>& quit);

// The page commands.
void set_unread_badge(framework::App& app, std::uint32_t count);
void update_menu_toggle(framework::App& app, const std::string& key, bool value);
void update_menu_exec_mode(framework::App& app, const std::string& mode);

}  // namespace pelto::app
