#include "app/windows/node_panel.hpp"

#include "common/log/log.hpp"
#include "node_runtime/menu_state.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::node_panel"); }

std::string node_panel_title(fw::App& app) {
  namespace nr = pelto::node_runtime;
  if (auto menu = app.try_state<nr::MenuState>())
    return nr::menu_label_lookup(menu.get()).win_node_panel;
  return nr::labels_for_app_name(app.config().product_name).win_node_panel;
}

}  // namespace

void create_or_show_node_panel(fw::App& app, const std::string& tab) {
  logger()->info("[node-panel] create_or_show_node_panel start (tab={})", tab);
  if (auto window = app.window(kNodePanelLabel)) {
    logger()->info("[node-panel] reusing existing window (tab={})", tab);
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    (void)app.emit(std::string(kNodePanelSwitchTabEvent), fw::Json(tab));
    return;
  }
  // The page reads its tab from the address as the caller wrote it.
  std::string url = "/node-panel?tab=" + tab;
  std::string title = node_panel_title(app);
  logger()->info("[node-panel] building new window (url={}, title={})", url, title);
  fw::WindowConfig config;
  config.label = std::string(kNodePanelLabel);
  config.url = url;
  config.title = title;
  config.size = {720, 600};
  config.min_size = fw::Size{560, 400};
  config.resizable = true;
  config.visible = true;
  config.center = true;
  if (auto built = app.create_window(std::move(config)); !built) {
    logger()->error("[node-panel] window build failed: {}", built.error());
    return;
  }
  logger()->info("[node-panel] window built successfully (tab={})", tab);
}

fw::Result<> open_node_panel(fw::App& app, const std::string& tab) {
  logger()->info("[node-panel] open_node_panel command received (tab={})", tab);
  if (!app.run_on_main([&app, tab] { create_or_show_node_panel(app, tab); })) {
    std::string error = "the event loop has ended";
    logger()->error("[node-panel] failed to schedule create_or_show_node_panel on main thread: {}",
                    error);
    return std::unexpected(error);
  }
  logger()->info(
      "[node-panel] open_node_panel scheduled on main thread (tab={}); command returning", tab);
  return {};
}

}  // namespace pelto::app
