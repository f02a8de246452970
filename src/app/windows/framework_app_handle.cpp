#include "app/windows/framework_app_handle.hpp"

#include <type_traits>

#include "platform/framework/app.hpp"

namespace pelto::app {

using node_runtime::AppResult;
using node_runtime::WindowSpec;

namespace {

constexpr const char* kAppGone = "application is not running";

// The node runtime reads the shell's failures as the text they carry.
template <class T>
AppResult<T> as_text(framework::Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <class T>
std::function<void(framework::Result<T>)> text_reply(std::function<void(AppResult<T>)> reply) {
  return [reply = std::move(reply)](framework::Result<T> r) { reply(as_text(std::move(r))); };
}

template <class F>
AppResult<> with_window(const std::weak_ptr<framework::App>& weak, std::string_view label, F f) {
  auto app = weak.lock();
  if (!app) return std::unexpected(std::string(kAppGone));
  auto window = app->window(label);
  if (!window) return std::unexpected("window not found: " + std::string(label));
  return as_text(f(*window));
}

// The window, or null once `reply` has been told why there is none.
template <class Reply>
std::shared_ptr<framework::Window> window_or_refusal(const std::weak_ptr<framework::App>& weak,
                                                     std::string_view label, const Reply& reply) {
  auto app = weak.lock();
  auto window = app ? app->window(label) : nullptr;
  if (!window) reply(std::unexpected(app ? "window not found: " + std::string(label) : kAppGone));
  return window;
}

}  // namespace

bool FrameworkAppHandle::has_window(std::string_view label) {
  auto app = app_.lock();
  return app && app->window(label) != nullptr;
}

AppResult<> FrameworkAppHandle::create_window(const WindowSpec& spec) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string(kAppGone));
  framework::WindowConfig config;
  config.label = spec.label;
  config.url = spec.url;
  config.title = spec.title;
  config.size = {spec.width, spec.height};
  config.always_on_top = spec.always_on_top;
  config.init_scripts = spec.init_scripts;
  config.page_events = spec.page_events;
  if (spec.x && spec.y) config.position = framework::Position{*spec.x, *spec.y};
  auto created = app->create_window(std::move(config));
  if (!created) return std::unexpected(std::move(created.error().message));
  return {};
}

AppResult<> FrameworkAppHandle::set_window_size(std::string_view label, double width,
                                                double height) {
  return with_window(app_, label,
                     [&](framework::Window& w) { return w.set_size({width, height}); });
}

AppResult<> FrameworkAppHandle::center_window(std::string_view label) {
  // The headless framework has no screen to centre on; the window only has to exist.
  return with_window(app_, label, [](framework::Window&) { return framework::Result<>{}; });
}

AppResult<> FrameworkAppHandle::show_window(std::string_view label) {
  return with_window(app_, label, [](framework::Window& w) { return w.show(); });
}

AppResult<> FrameworkAppHandle::unminimize_window(std::string_view label) {
  return with_window(app_, label, [](framework::Window& w) { return w.unminimize(); });
}

AppResult<> FrameworkAppHandle::focus_window(std::string_view label) {
  return with_window(app_, label, [](framework::Window& w) { return w.set_focus(); });
}

AppResult<> FrameworkAppHandle::hide_window(std::string_view label) {
  return with_window(app_, label, [](framework::Window& w) { return w.hide(); });
}

AppResult<> FrameworkAppHandle::close_window(std::string_view label) {
  return with_window(app_, label, [](framework::Window& w) { return w.close(); });
}

void FrameworkAppHandle::eval_in_window(std::string_view label, std::string script,
                                        node_runtime::ScriptReply reply) {
  auto window = window_or_refusal(app_, label, reply);
  if (!window) return;
  window->eval(std::move(script), text_reply(std::move(reply)));
}

void FrameworkAppHandle::call_in_window(std::string_view label, std::string declaration,
                                        std::vector<nlohmann::ordered_json> arguments,
                                        node_runtime::ScriptReply reply) {
  auto window = window_or_refusal(app_, label, reply);
  if (!window) return;
  window->call_function(std::move(declaration), std::move(arguments), text_reply(std::move(reply)));
}

void FrameworkAppHandle::capture_window(std::string_view label, node_runtime::CaptureSpec spec,
                                        std::function<void(AppResult<std::string>)> reply) {
  auto window = window_or_refusal(app_, label, reply);
  if (!window) return;
  window->screenshot({spec.format, spec.quality, spec.width}, text_reply(std::move(reply)));
}

std::uint64_t FrameworkAppHandle::listen(const std::string& event,
                                         node_runtime::PageEventHandler handler) {
  auto app = app_.lock();
  if (!app) return 0;
  return app->listen(event, std::move(handler));
}

void FrameworkAppHandle::unlisten(std::uint64_t id) {
  if (auto app = app_.lock()) app->unlisten(id);
}

AppResult<> FrameworkAppHandle::emit(const std::string& event,
                                     const nlohmann::ordered_json& payload) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string(kAppGone));
  return as_text(app->emit(event, payload));
}

AppResult<> FrameworkAppHandle::emit_to(const std::string& label, const std::string& event,
                                        const nlohmann::ordered_json& payload) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string(kAppGone));
  return as_text(app->emit_to(label, event, payload));
}

AppResult<> FrameworkAppHandle::run_on_main(std::function<void()> task) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string(kAppGone));
  if (!app->run_on_main(std::move(task))) {
    return std::unexpected(std::string("the event loop no longer accepts tasks"));
  }
  return {};
}

AppResult<> FrameworkAppHandle::allow_pages_directory(const std::string& path) {
  auto app = app_.lock();
  if (!app) return std::unexpected(std::string(kAppGone));
  return as_text(app->fs_scope().allow_directory(path));
}

}  // namespace pelto::app
