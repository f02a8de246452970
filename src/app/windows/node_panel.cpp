#include "app/windows/node_panel.hpp"

#include "common/log/log.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::node_panel"); }

}  // namespace

void create_or_show_node_panel(fw::App& app, const std::string& tab, const std::string& title) {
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
    logger()->error("[node-panel] window build failed: {}", built.error().message);
    return;
  }
  logger()->info("[node-panel] window built successfully (tab={})", tab);
}

fw::Result<> open_node_panel(fw::App& app, const std::string& tab, std::string title) {
  logger()->info("[node-panel] open_node_panel command received (tab={})", tab);
  if (!app.run_on_main(
          [&app, tab, title = std::move(title)] { create_or_show_node_panel(app, tab, title); })) {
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
