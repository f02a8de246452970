#include "app/menu/tray.hpp"

#include "app/documents/documents.hpp"
#include "app/menu/icons.hpp"
#include "app/net/browser_hub_state.hpp"
#include "app/windows/mini_chat.hpp"
#include "app/windows/node_panel.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "voice_wake/voice_wake.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
namespace nr = pelto::node_runtime;
using Item = fw::MenuItem;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::tray"); }

const char* flag(bool b) { return b ? "true" : "false"; }

std::string state_label(const std::string& state, const MenuTranslations& l) {
  if (state == "connected") return l.status_connected;
  if (state == "connecting") return l.status_connecting;
  if (state == "reconnecting") return l.status_reconnecting;
  if (state == "error") return l.status_error;
  return l.status_disconnected;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && pelto::encoding::is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !pelto::encoding::is_ascii_space(text[i])) ++i;
    if (i > start) parts.emplace_back(text.substr(start, i - start));
  }
  return parts;
}

std::optional<std::string> platform_text(const std::optional<std::string>& platform) {
  if (!platform) return std::nullopt;
  auto trimmed = pelto::encoding::trim_unicode_white_space(*platform);
  if (trimmed.empty()) return std::nullopt;
  auto pieces = split_white_space(trimmed);
  if (pieces.empty()) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"ios", "iOS"},         {"macos", "macOS"}, {"darwin", "macOS"},   {"win32", "Windows"},
      {"windows", "Windows"}, {"linux", "Linux"}, {"android", "Android"}};
  auto first = pelto::encoding::ascii_lower(pieces[0]);
  std::optional<std::string> mapped;
  for (const auto& [k, v] : kNames) {
    if (first == k) mapped = std::string(v);
  }
  if (!mapped) return std::string(trimmed);
  if (pieces.size() < 2) return mapped;
  const auto& version = pieces[1];
  auto dot = version.find('.');
  if (dot == std::string::npos) return *mapped + " " + version;
  auto second_end = version.find('.', dot + 1);
  return *mapped + " " + version.substr(0, dot) + "." +
         version.substr(dot + 1,
                        second_end == std::string::npos ? std::string::npos : second_end - dot - 1);
}

Item item(std::string id, std::string text, bool enabled = true) {
  return Item{Item::Kind::Normal, std::move(id), std::move(text), enabled, false, {}, {}, {}};
}
Item check(std::string id, std::string text, bool checked) {
  return Item{Item::Kind::Check, std::move(id), std::move(text), true, checked, {}, {}, {}};
}
Item submenu(std::string id, std::string text) {
  return Item{Item::Kind::Submenu, std::move(id), std::move(text), true, false, {}, {}, {}};
}
Item separator() { return Item{Item::Kind::Separator, {}, {}, true, false, {}, {}, {}}; }

// Collects items made by the framework; the first refusal is kept and ends the build.
class MenuBuilder {
 public:
  explicit MenuBuilder(fw::App& app) : app_(app) {}
  void add(std::vector<Item>& into, Item it) {
    if (!ok_) return;
    auto made = app_.menu_item(std::move(it));
    if (!made) {
      ok_ = std::unexpected(made.error());
      return;
    }
    into.push_back(std::move(*made));
  }
  fw::Result<fw::Menu> finish(std::vector<Item> items) {
    if (!ok_) return std::unexpected(ok_.error());
    return fw::Menu{std::move(items)};
  }

 private:
  fw::App& app_;
  fw::Result<> ok_;
};

void emit(fw::App& app, const char* name, fw::Json payload) {
  (void)app.emit(name, std::move(payload));
}

}  // namespace

std::string format_messages_label(const std::string& label, std::uint32_t count) {
  if (count == 0) return label;
  if (count >= 100) return label + " (99+)";
  return label + " (" + std::to_string(count) + ")";
}

std::string device_entry_text(const nr::NodeInfo& d, const MenuTranslations& l) {
  bool named = d.display_name && !d.display_name->empty();
  std::string name = named ? *d.display_name : (d.node_id == "gateway" ? "Gateway" : d.node_id);
  std::string state = d.connected              ? l.status_connected
                      : d.node_id == "gateway" ? l.status_disconnected
                      : d.paired               ? l.status_paired
                                               : l.status_unpaired;
  auto platform = platform_text(d.platform);
  if (platform) return name + " (" + *platform + ") \u2014 " + state;
  return name + " \u2014 " + state;
}

fw::Result<fw::Menu> build_tray_menu(fw::App& app, const MenuState& menu) {
  const bool connected = menu.menu_node_connected();
  const auto status = menu.node_status();
  const auto devices = menu.devices();
  const bool camera = menu.menu_camera_enabled();
  const bool canvas = menu.menu_canvas_enabled();
  const auto mode = menu.exec_mode_text();
  const auto l = menu_label_lookup(&menu);
  const auto unread = menu.unread_count();

  MenuBuilder b(app);
  std::vector<Item> items;
  if (connected) {
    if (status) {
      b.add(items, item("avatar-name", "\u25CF " + status->first, false));
      b.add(items, item("avatar-detail",
                        status->first + " \u00B7 " + state_label(status->second, l), false));
    }
  } else {
    b.add(items, item("node-status", l.node_offline, false));
  }
  b.add(items, separator());
  if (connected && !devices.empty()) {
    auto sub = submenu("devices-submenu",
                       replace_all(l.devices_count, "{}", std::to_string(devices.size())));
    for (std::size_t i = 0; i < devices.size(); ++i) {
      b.add(sub.children,
            item("node-entry-" + std::to_string(i), device_entry_text(devices[i], l), false));
    }
    b.add(items, std::move(sub));
    b.add(items, separator());
  }
  b.add(items, check("toggle-camera", l.camera, camera));
  b.add(items, check("toggle-canvas", l.canvas, canvas));
  if (auto voice = app.try_state<pelto::voice_wake::VoiceWakeState>()) {
    auto snapshot = voice_wake_status_snapshot(*voice);
    if (snapshot.available)
      b.add(items, check("toggle-voice-wake", l.voice_wake, snapshot.enabled));
  }
  auto exec = submenu("exec-approval", l.exec_approvals);
  b.add(exec.children, check("exec-ask", l.exec_ask, mode == "ask"));
  b.add(exec.children, check("exec-auto-safe", l.exec_auto_safe, mode == "auto-safe"));
  b.add(exec.children, check("exec-auto-all", l.exec_auto_all, mode == "auto-all"));
  b.add(items, std::move(exec));
  b.add(items, separator());
  if (connected) {
    b.add(items, item("switch-avatar", l.switch_avatar));
    b.add(items, item("disconnect", l.disconnect));
    b.add(items, separator());
  }
  b.add(items, item("nav-workbench", l.open_workbench));
  b.add(items, item("nav-messages", format_messages_label(l.open_messages, unread)));
  b.add(items, item("nav-chat", l.open_chat));
  if (!connected) b.add(items, item("nav-nodes", l.node_management));
  b.add(items, item("nav-settings", l.settings));
  b.add(items, separator());
  b.add(items, item("quit", l.quit));
  return b.finish(std::move(items));
}

fw::Result<fw::Menu> build_fallback_tray_menu(fw::App& app, const MenuState& menu) {
  const auto l = menu_label_lookup(&menu);
  MenuBuilder b(app);
  std::vector<Item> items;
  b.add(items, item("nav-workbench", l.open_workbench));
  b.add(items, item("nav-messages", format_messages_label(l.open_messages, menu.unread_count())));
  b.add(items, item("nav-settings", l.settings));
  b.add(items, separator());
  b.add(items, item("quit", l.quit));
  return b.finish(std::move(items));
}

fw::Result<> create_tray_icon(fw::App& app, const MenuState& state, bool minimal_only) {
  fw::Result<fw::Menu> menu;
  if (minimal_only) {
    menu = build_fallback_tray_menu(app, state);
    if (!menu) return std::unexpected(menu.error());
  } else {
    menu = build_tray_menu(app, state);
    if (!menu) {
      logger()->error("Failed to build full tray menu, using fallback: {}", menu.error().message);
      menu = build_fallback_tray_menu(app, state);
      if (!menu) return std::unexpected(menu.error());
    }
  }
  auto image = app.decode_image(tray_icon_png());
  if (!image) return std::unexpected(image.error());
  logger()->info("[tray] creating tray icon (minimal_only={}, windows_right_click_menu=false)",
                 flag(minimal_only));
  fw::TrayIcon icon;
  icon.id = std::string(kTrayId);
  icon.icon = std::move(image->bytes);
  icon.menu = std::move(*menu);
  icon.tooltip = menu_label_lookup(&state).tooltip;
  icon.menu_on_left_click = true;
  return app.create_tray(std::move(icon));
}

void schedule_tray_rebuild(fw::App& app) {
  if (!app.run_on_main([&app] { rebuild_tray(app); }))
    logger()->error("[tray] failed to schedule tray rebuild on main thread: {}",
                    "the event loop has ended");
}

void rebuild_tray(fw::App& app) {
  auto state = app.try_state<MenuState>();
  if (!state) return;
  logger()->info("[tray] rebuilding tray menu");
  auto menu = build_tray_menu(app, *state);
  if (!menu) {
    logger()->error("Failed to build tray menu: {}", menu.error().message);
    recover_tray_icon(app, true, "full menu build failed");
    return;
  }
  if (!app.tray(kTrayId)) {
    logger()->warn("[tray] tray icon missing during rebuild, recreating");
    recover_tray_icon(app, false, "tray missing during rebuild");
    return;
  }
  if (auto set = app.set_tray_menu(kTrayId, std::move(*menu)); !set) {
    logger()->error("Failed to set tray menu: {}", set.error().message);
    recover_tray_icon(app, true, "set_menu failed");
  }
}

void recover_tray_icon(fw::App& app, bool minimal_only, const std::string& reason) {
  auto state = app.try_state<MenuState>();
  if (!state) return;
  logger()->warn("[tray] recovering tray icon (minimal_only={}, reason={})", flag(minimal_only),
                 reason);
  // The old icon is released only once its replacement exists.
  auto old = app.take_tray(kTrayId);
  if (auto r = create_tray_icon(app, *state, minimal_only); !r)
    logger()->error("[tray] failed to recreate tray icon: {}", r.error().message);
  old.reset();
}

void reveal_main_window(fw::App& app) { show_main_window(app); }

void handle_tray_icon_event(fw::App& app, const fw::TrayEvent& event) {
  switch (event.kind) {
    case fw::TrayEvent::Kind::Click:
      logger()->info("[tray] click event: button={}, state={}", event.button, event.state);
      return;
    case fw::TrayEvent::Kind::DoubleClick:
      if (event.button == "Left") {
        logger()->info("[tray] left double click -> open main window");
        reveal_main_window(app);
      } else {
        logger()->info("[tray] double click event: button={}", event.button);
      }
      return;
    default:
      return;
  }
}

void handle_tray_menu_event(fw::App& app, const std::string& id,
                            const std::function<void()>& quit) {
  logger()->info("[tray] menu item clicked: {}", id);
  auto state = app.try_state<MenuState>();
  if (id == "quit") {
    if (quit) quit();
  } else if (id == "nav-workbench") {
    reveal_main_window(app);
  } else if (id == "nav-messages") {
    reveal_main_window(app);
    emit(app, "menu://open-messages", nullptr);
  } else if (id == "nav-chat") {
    if (auto r = present_mini_chat(app); !r)
      pelto::log::get("app::mini_chat")
          ->warn("[mini_chat] tray show failed: {}", r.error().message);
  } else if (id == "nav-nodes" || id == "switch-avatar") {
    create_or_show_node_panel(app, "connection", app_menu_labels(app).win_node_panel);
  } else if (id == "nav-settings") {
    create_or_show_node_panel(app, "settings", app_menu_labels(app).win_node_panel);
  } else if (id == "disconnect") {
    emit(app, "menu://disconnect", nullptr);
  } else if (id == "exec-ask" || id == "exec-auto-safe" || id == "exec-auto-all") {
    if (!state) return;
    // The mark shows the policy in force: the pages decide and apply the mode, and
    // set_exec_approval_mode moves the mark once it is saved. The rebuild puts back the
    // mark the click toggled.
    emit(app, "menu://exec-approval-mode", id.substr(5));
    schedule_tray_rebuild(app);
  } else if (id == "toggle-camera" || id == "toggle-canvas") {
    if (!state) return;
    bool camera = id == "toggle-camera";
    bool next = !(camera ? state->menu_camera_enabled() : state->menu_canvas_enabled());
    camera ? state->set_menu_camera(next) : state->set_menu_canvas(next);
    emit(app, "menu://toggle", fw::Json{{"key", camera ? "camera" : "canvas"}, {"value", next}});
    schedule_tray_rebuild(app);
  } else if (id == "toggle-voice-wake") {
    auto voice = app.try_state<pelto::voice_wake::VoiceWakeState>();
    if (!voice) return;
    auto snapshot = voice_wake_status_snapshot(*voice);
    if (auto error = set_voice_wake_enabled(*voice, !snapshot.enabled))
      pelto::log::get("app::voice_wake")->warn("[voice_wake] tray toggle failed: {}", *error);
  }
}

void set_unread_badge(fw::App& app, std::uint32_t count) {
  auto state = app.try_state<MenuState>();
  std::uint32_t old = state ? state->swap_unread_count(count) : 0;
  if (auto hub = app.try_state<BrowserHubState>()) {
    if (hub->swap_last_badge(count) != count)
      hub->send_to_extensions(fw::Json{{"type", "badge"}, {"unread", count}}.dump());
  }
  if (!state || old == count) return;
  auto tooltip = menu_label_lookup(state.get()).tooltip;
  (void)app.run_on_main([&app, tooltip, count] {
    (void)app.update_tray(kTrayId, [&](fw::TrayIcon& t) {
      t.tooltip = count > 0 ? tooltip + " \u00B7 " + std::to_string(count) : tooltip;
      t.title = count > 0 ? std::to_string(count) : std::string();
    });
  });
  schedule_tray_rebuild(app);
}

void update_menu_toggle(fw::App& app, const std::string& key, bool value) {
  auto state = app.try_state<MenuState>();
  if (key != "camera" && key != "canvas") {
    logger()->warn("Unknown menu toggle key: {}", key);
    return;
  }
  if (!state) return;
  bool camera = key == "camera";
  bool old = camera ? state->menu_camera_enabled() : state->menu_canvas_enabled();
  camera ? state->set_menu_camera(value) : state->set_menu_canvas(value);
  if (old != value) schedule_tray_rebuild(app);
}

void update_menu_exec_mode(fw::App& app, const std::string& mode) {
  auto state = app.try_state<MenuState>();
  if (!state) return;
  auto old = state->exec_mode_text();
  state->set_menu_exec_mode(mode);
  if (old != mode) schedule_tray_rebuild(app);
}

}  // namespace pelto::app
