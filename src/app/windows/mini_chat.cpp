#include "app/windows/mini_chat.hpp"

#include <thread>

#include "common/log/log.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::mini_chat"); }

std::string app_name(const fw::App& app) {
  const auto& name = app.config().product_name;
  return name.empty() ? std::string("Workspace") : name;
}

// Brings an existing window forward; every request's failure is ignored.
void bring_forward(fw::Window& window, bool show) {
  (void)window.unminimize();
  if (show) (void)window.show();
  (void)window.set_focus();
}

}  // namespace

fw::Result<> create_mini_chat_window(fw::App& app) {
  fw::WindowConfig config;
  config.label = std::string(kMiniChatLabel);
  config.url = "/mini-chat";
  config.title = app_name(app) + " Voice";
  config.size = {390, 640};
  config.min_size = fw::Size{340, 520};
  // Shown only after the pause, as the real window is once its page has started loading.
  config.visible = false;
  config.focused = false;
  auto window = app.create_window(std::move(config));
  if (!window)
    return std::unexpected("Failed to create mini-chat window: " + window.error().message);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)(*window)->show();
  (void)(*window)->set_focus();
  logger()->info("[mini_chat] Created and shown");
  return {};
}

fw::Result<> present_mini_chat(fw::App& app) {
  auto window = app.window(kMiniChatLabel);
  if (!window) return create_mini_chat_window(app);
  bring_forward(*window, true);
  return {};
}

fw::Result<> toggle_mini_chat(fw::App& app) {
  auto window = app.window(kMiniChatLabel);
  if (!window) return create_mini_chat_window(app);
  if (!window->visible()) {
    bring_forward(*window, true);
  } else if (window->focused()) {
    (void)hide_mini_chat(*window);
  } else {
    bring_forward(*window, false);
  }
  return {};
}

fw::Result<> hide_mini_chat(fw::Window& window) {
  (void)window.app().emit_to(std::string(kMiniChatLabel), std::string(kMiniChatHiddenEvent),
                             nullptr);
  return window.hide();
}

void handle_global_shortcut(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
  if (state != fw::ShortcutState::Pressed) return;
  if (shortcut.modifiers != (fw::Shortcut::kSuper | fw::Shortcut::kShift) || shortcut.key != "T")
    return;
  if (auto r = toggle_mini_chat(app); !r)
    logger()->warn("[mini_chat] toggle from shortcut failed: {}", r.error().message);
}

}  // namespace pelto::app
