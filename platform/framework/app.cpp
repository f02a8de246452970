#include "platform/framework/app.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/sync/locked.hpp"

namespace pelto::framework {

namespace {
// A responder answers once: the first caller takes the reply, later ones get nothing.
template <class State>
std::optional<decltype(State::reply)> claim_reply(State& state) {
  std::lock_guard lock(state.mu);
  if (state.answered) return std::nullopt;
  state.answered = true;
  return std::move(state.reply);
}
}  // namespace

struct InvokeResponder::State {
  std::mutex mu;
  Reply reply;
  RawReply raw;
  TextReply text;
  bool answered = false;
  ~State() {
    if (!answered && reply) reply(std::unexpected(std::string("command ended without an answer")));
  }
};

InvokeResponder::InvokeResponder(Reply reply, RawReply raw, TextReply text)
    : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  state_->raw = std::move(raw);
  state_->text = std::move(text);
}

bool InvokeResponder::resolve(Json value) {
  if (!state_) return false;
  auto reply = claim_reply(*state_);
  if (!reply) return false;
  if (*reply) (*reply)(std::move(value));
  return true;
}

bool InvokeResponder::resolve_raw(std::string bytes) {
  if (!state_) return false;
  RawReply raw;
  {
    std::lock_guard lock(state_->mu);
    raw = state_->raw;
  }
  if (!raw) return reject("this caller cannot take a raw answer");
  auto reply = claim_reply(*state_);
  if (!reply) return false;
  raw(std::move(bytes));
  return true;
}

bool InvokeResponder::resolve_text(std::vector<std::string> pieces) {
  if (!state_) return false;
  TextReply text;
  {
    std::lock_guard lock(state_->mu);
    text = state_->text;
  }
  if (!text) return resolve(Json(pelto::json::join_pieces(std::move(pieces))));
  auto reply = claim_reply(*state_);
  if (!reply) return false;
  text(std::move(pieces));
  return true;
}

bool InvokeResponder::reject(std::string error) {
  if (!state_) return false;
  auto reply = claim_reply(*state_);
  if (!reply) return false;
  if (*reply) (*reply)(std::unexpected(std::move(error)));
  return true;
}

bool InvokeResponder::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

struct SchemeResponder::State {
  std::mutex mu;
  Reply reply;
  bool answered = false;
  ~State() {
    if (!answered && reply)
      reply(SchemeResponse{500, {{"content-type", "text/plain"}}, "no response"});
  }
};

SchemeResponder::SchemeResponder(Reply reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
}

bool SchemeResponder::respond(SchemeResponse response) {
  if (!state_) return false;
  auto reply = claim_reply(*state_);
  if (!reply) return false;
  if (*reply) (*reply)(std::move(response));
  return true;
}

const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (auto* found = find_in(item.children, id)) return found;
  }
  return nullptr;
}

const MenuItem* Menu::find(std::string_view id) const { return find_in(items, id); }

Window::Window(App& app, WindowConfig config)
    : app_(&app),
      label_(config.label),
      config_(std::move(config)),
      url_(config_.url),
      init_scripts_(config_.init_scripts) {}

Result<> Window::blur() {
  return change([&] { config_.focused = false; });
}

Result<> Window::alive_locked() const {
  if (destroyed_) return std::unexpected("window " + label_ + " is destroyed");
  return {};
}

Result<> Window::change(const std::function<void()>& apply) {
  std::lock_guard lock(mu_);
  if (auto a = alive_locked(); !a) return a;
  apply();
  return {};
}

Result<> Window::show() {
  return change([&] { config_.visible = true; });
}
Result<> Window::hide() {
  return change([&] {
    config_.visible = false;
    config_.focused = false;
  });
}
Result<> Window::set_focus() {
  return change([&] { config_.focused = true; });
}
Result<> Window::minimize() {
  return change([&] {
    minimized_ = true;
    config_.focused = false;
  });
}
Result<> Window::unminimize() {
  return change([&] { minimized_ = false; });
}
Result<> Window::set_position(Position p) {
  return change([&] { config_.position = p; });
}
Result<> Window::set_size(Size s) {
  if (auto r = change([&] { config_.size = s; }); !r) return r;
  if (auto page = web_page()) return page->set_viewport(s.width, s.height);
  return {};
}
Result<> Window::set_title(std::string title) {
  return change([&] { config_.title = std::move(title); });
}

Result<> Window::close() {
  {
    std::lock_guard lock(mu_);
    if (auto a = alive_locked(); !a) return a;
  }
  WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
  dispatch(event);
  if (event.prevent_close) return {};
  auto done = destroy();
  // A handler, or whoever it woke, may have ended the window meanwhile: it is closed.
  if (!done && destroyed()) return {};
  return done;
}

Result<> Window::destroy() {
  if (auto f = app_->take_failure(FailPoint::WindowDestroy, label_)) return std::unexpected(*f);
  std::shared_ptr<WebPage> page;
  {
    std::lock_guard lock(mu_);
    if (auto a = alive_locked(); !a) return a;
    destroyed_ = true;
    config_.visible = false;
    config_.focused = false;
    page = std::move(page_);
  }
  if (page) page->close();
  app_->finish_window(label_);
  resources_.clear();
  WindowEvent event{WindowEvent::Kind::Destroyed, {}, false};
  dispatch(event);
  return {};
}

Result<> Window::drop_files(std::vector<std::string> paths) {
  {
    std::lock_guard lock(mu_);
    if (auto a = alive_locked(); !a) return a;
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragDrop;
  event.paths = std::move(paths);
  dispatch(event);
  return {};
}

Result<> Window::set_physical_position(PhysicalPosition p) {
  return change([&] { physical_position_ = p; });
}
Result<> Window::set_physical_size(PhysicalSize s) {
  return change([&] { physical_size_ = s; });
}
std::optional<PhysicalPosition> Window::physical_position() const {
  return pelto::sync::locked_copy(mu_, physical_position_);
}
std::optional<PhysicalSize> Window::physical_size() const {
  return pelto::sync::locked_copy(mu_, physical_size_);
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  if (auto f = app_->take_failure(FailPoint::CurrentMonitor, label_)) return std::unexpected(*f);
  std::optional<Position> logical;
  std::optional<PhysicalPosition> physical;
  {
    std::lock_guard lock(mu_);
    if (auto a = alive_locked(); !a) return std::unexpected(a.error());
    logical = config_.position;
    physical = physical_position_;
  }
  auto monitors = app_->monitors();
  if (monitors.empty()) return std::optional<Monitor>();
  if (!logical && !physical) return std::optional<Monitor>(monitors.front());
  for (const auto& m : monitors) {
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    // A physical placement is read in pixels; a logical one in the monitor's points.
    const double x = physical ? physical->x : logical->x * scale;
    const double y = physical ? physical->y : logical->y * scale;
    if (x >= m.position.x && x < m.position.x + static_cast<double>(m.size.width) &&
        y >= m.position.y && y < m.position.y + static_cast<double>(m.size.height))
      return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

bool Window::visible() const { return pelto::sync::locked_copy(mu_, config_.visible); }
bool Window::focused() const { return pelto::sync::locked_copy(mu_, config_.focused); }
bool Window::minimized() const { return pelto::sync::locked_copy(mu_, minimized_); }
bool Window::destroyed() const { return pelto::sync::locked_copy(mu_, destroyed_); }
std::string Window::title() const { return pelto::sync::locked_copy(mu_, config_.title); }
Size Window::size() const { return pelto::sync::locked_copy(mu_, config_.size); }
std::optional<Size> Window::min_size() const {
  return pelto::sync::locked_copy(mu_, config_.min_size);
}
std::optional<Position> Window::position() const {
  return pelto::sync::locked_copy(mu_, config_.position);
}
WindowConfig Window::config() const {
  std::lock_guard lock(mu_);
  WindowConfig c = config_;
  c.url = url_;
  return c;
}

std::string Window::url() const { return pelto::sync::locked_copy(mu_, url_); }

bool Window::navigate(const std::string& url) {
  for (const auto& name : app_->plugin_names()) {
    auto p = app_->plugin(name);
    if (p && p->on_navigation && !p->on_navigation(*this, url)) return false;
  }
  std::shared_ptr<WebPage> page;
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return false;
    page = page_;
    // An engine page reports where it really went; the driver-played one goes at once.
    if (!page) url_ = url;
  }
  return !page || page->navigate(url).has_value();
}

bool Window::script_page(std::shared_ptr<WebPage>& page,
                         const std::function<void(Result<Json>)>& reply) const {
  std::lock_guard lock(mu_);
  if (destroyed_) {
    reply(std::unexpected("window " + label_ + " is destroyed"));
    return false;
  }
  page = page_;
  return true;
}

void Window::eval(std::string script, std::function<void(Result<Json>)> reply) {
  std::shared_ptr<WebPage> page;
  if (!script_page(page, reply)) return;
  if (page) {
    page->evaluate(std::move(script), std::move(reply));
    return;
  }
  app_->evaluate(*this, std::move(script), std::move(reply));
}

void Window::call_function(std::string declaration, std::vector<Json> arguments,
                           std::function<void(Result<Json>)> reply) {
  std::shared_ptr<WebPage> page;
  if (!script_page(page, reply)) return;
  if (page) {
    page->call_function(std::move(declaration), std::move(arguments), std::move(reply));
    return;
  }
  app_->evaluate(*this, function_call_script(declaration, arguments), std::move(reply));
}

std::vector<std::string> Window::evaluated_scripts() const {
  return pelto::sync::locked_copy(mu_, evaluated_scripts_);
}

std::shared_ptr<WebPage> Window::web_page() const { return pelto::sync::locked_copy(mu_, page_); }

void Window::screenshot(ScreenshotOptions options, std::function<void(Result<std::string>)> reply) {
  auto page = web_page();
  if (!page) {
    reply(std::unexpected("window " + label_ + " has no page to capture"));
    return;
  }
  page->screenshot(std::move(options), std::move(reply));
}

void Window::add_init_script(std::string script) {
  std::shared_ptr<WebPage> page;
  {
    std::lock_guard lock(mu_);
    init_scripts_.push_back(script);
    page = page_;
  }
  if (page) (void)page->add_init_script(script);
}

std::vector<std::string> Window::init_scripts() const {
  return pelto::sync::locked_copy(mu_, init_scripts_);
}

void Window::on_page_message(MessageHandler handler) {
  std::lock_guard lock(mu_);
  message_handler_ = std::move(handler);
}

void Window::deliver_page_message(const Json& message) {
  MessageHandler handler;
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    handler = message_handler_;
  }
  if (handler) handler(message);
}

Result<> Window::emit(std::string name, Json payload) {
  return app_->emit_to(label_, std::move(name), std::move(payload));
}

void Window::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

void Window::dispatch(WindowEvent& event) {
  auto handlers = pelto::sync::locked_copy(mu_, handlers_);
  for (auto& h : handlers) h(*this, event);
  app_->dispatch_window_event(*this, event);
}

App::App(AppConfig config) : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {
  assets_.set_content_security_policy(config_.content_security_policy);
}

App::~App() = default;

Result<> App::build(const std::function<Result<>(App&)>& setup) {
  for (const auto& w : config_.windows) {
    if (auto r = create_window(w); !r) return std::unexpected(r.error());
  }
  if (setup) return setup(*this);
  return {};
}

namespace {

bool page_event_allowed(const std::vector<std::string>& allowed, const std::string& name) {
  return std::ranges::any_of(allowed, [&](const std::string& rule) {
    if (rule.ends_with('*'))
      return name.starts_with(std::string_view(rule).substr(0, rule.size() - 1));
    return rule == name;
  });
}

}  // namespace

namespace {

constexpr std::string_view kAppPageOrigin = "http://app.localhost";

// http://<scheme>.localhost/rest, as an application page's web view asks, to
// <scheme>://localhost/rest.
std::string scheme_uri_of(const std::string& uri) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHost = ".localhost";
  if (!uri.starts_with(kHttp)) return uri;
  const auto host_end = uri.find_first_of("/?#", kHttp.size());
  const auto host = std::string_view(uri).substr(
      kHttp.size(), (host_end == std::string::npos ? uri.size() : host_end) - kHttp.size());
  if (!host.ends_with(kHost)) return uri;
  const auto scheme = host.substr(0, host.size() - kHost.size());
  return std::string(scheme) + "://localhost" +
         (host_end == std::string::npos ? std::string("/") : uri.substr(host_end));
}

}  // namespace

Result<> App::attach_page(const std::shared_ptr<Window>& window) {
  auto engine = web_engine();
  const WindowConfig config = window->config();
  const bool app_page = config.engine_page && !is_external_address(config.url);
  if (!engine || (!is_external_address(config.url) && !app_page)) return {};
  std::string url = config.url;
  if (app_page) url = std::string(kAppPageOrigin) + (url.starts_with('/') ? "" : "/") + url;
  WebPageSpec spec{url, config.size.width, config.size.height, config.init_scripts, app_page};
  std::weak_ptr<Window> weak = window;
  WebPageHooks hooks;
  hooks.on_url = [weak, app_page](const std::string& url) {
    if (auto w = weak.lock()) {
      std::lock_guard lock(w->mu_);
      // An application page keeps its path, as the driver-played ones have it.
      w->url_ =
          app_page && url.starts_with(kAppPageOrigin) ? url.substr(kAppPageOrigin.size()) : url;
    }
  };
  if (app_page) {
    hooks.on_fetch = [weak](const std::string& uri, std::function<void(AppFetchReply)> reply) {
      auto w = weak.lock();
      if (!w || w->destroyed()) return reply(AppFetchReply{404, {}, "window closed"});
      SchemeRequest request;
      request.uri = scheme_uri_of(uri);
      request.window_label = w->label();
      w->app().fetch(std::move(request), [reply](SchemeResponse r) {
        reply(AppFetchReply{r.status, {r.headers.begin(), r.headers.end()}, std::move(r.body)});
      });
    };
    hooks.on_invoke = [weak](AppInvoke call, std::function<void(AppInvokeAnswer)> answer) {
      auto w = weak.lock();
      if (!w || w->destroyed()) return answer(AppInvokeAnswer{false, Json("window closed"), {}});
      InvokeBody body = call.raw ? InvokeBody(std::move(*call.raw))
                                 : InvokeBody(pelto::json::from_ordered(call.args));
      w->app().invoke(Invoke{std::move(call.command),
                             std::move(body),
                             {call.headers.begin(), call.headers.end()},
                             w->label(),
                             InvokeResponder(
                                 [answer](Result<Json> r) {
                                   AppInvokeAnswer a;
                                   a.ok = r.has_value();
                                   if (a.ok) {
                                     a.value = std::move(r).value();
                                   } else {
                                     a.value = std::move(r.error().message);
                                   }
                                   answer(std::move(a));
                                 },
                                 [answer](std::string bytes) {
                                   answer(AppInvokeAnswer{true, Json(nullptr), std::move(bytes)});
                                 })});
    };
  }
  hooks.on_event = [weak, allowed = config.page_events](const std::string& name,
                                                        const Json& payload) {
    auto w = weak.lock();
    if (!w || w->destroyed() || !page_event_allowed(allowed, name)) return;
    w->app().deliver_page_event(w->label(), name, payload);
  };
  auto page = engine->open(spec, std::move(hooks));
  if (!page && app_page) return {};  // the driver plays it
  if (!page) return std::unexpected(page.error());
  std::lock_guard lock(window->mu_);
  window->page_ = std::move(*page);
  return {};
}

Result<std::shared_ptr<Window>> App::create_window(WindowConfig config) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  auto window = std::make_shared<Window>(*this, std::move(config));
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return std::unexpected(std::string("the application has exited"));
    if (auto f = window_build_failures_.find(window->label()); f != window_build_failures_.end())
      return std::unexpected(f->second);
    if (windows_.contains(window->label())) {
      return std::unexpected("a window with label " + window->label() + " already exists");
    }
  }
  // The page loads outside the lock: starting a browser takes a while.
  if (auto attached = attach_page(window); !attached) return std::unexpected(attached.error());
  std::function<void(Window&)> on_create;
  {
    std::lock_guard lock(mu_);
    if (loop_ended_ || windows_.contains(window->label())) {
      if (auto page = window->web_page()) page->close();
      if (loop_ended_) return std::unexpected(std::string("the application has exited"));
      return std::unexpected("a window with label " + window->label() + " already exists");
    }
    windows_.emplace(window->label(), window);
    on_create = on_window_created_;
  }
  if (on_create) on_create(*window);
  return window;
}

void App::set_window_build_failure(std::string label, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    window_build_failures_.insert_or_assign(std::move(label), std::move(*error));
  } else {
    window_build_failures_.erase(label);
  }
}

void App::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

std::vector<Monitor> App::monitors() const { return pelto::sync::locked_copy(mu_, monitors_); }

void App::set_web_engine(std::shared_ptr<WebEngine> engine) {
  std::lock_guard lock(mu_);
  engine_ = std::move(engine);
}

std::shared_ptr<WebEngine> App::web_engine() const {
  return pelto::sync::locked_copy(mu_, engine_);
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

void App::finish_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

void App::publish(const EmittedEvent& event) {
  auto sinks = pelto::sync::locked_copy(mu_, sinks_);
  for (auto& s : sinks) s(event);
}

Result<> App::emit(std::string name, Json payload) {
  publish(EmittedEvent{std::move(name), std::nullopt, std::move(payload)});
  return {};
}

Result<> App::emit_to(std::string label, std::string name, Json payload) {
  publish(EmittedEvent{std::move(name), std::move(label), std::move(payload)});
  return {};
}

void App::add_event_sink(EventSink sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

std::uint64_t App::listen(std::string name, PageEventListener listener) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(name), std::move(listener)));
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

std::size_t App::listeners(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(
      listeners_, [&](const auto& entry) { return entry.second.first.starts_with(prefix); }));
}

void App::deliver_page_event(const std::string& source_label, const std::string& name,
                             const Json& payload) {
  std::vector<PageEventListener> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, entry] : listeners_) {
      if (entry.first == name) matching.push_back(entry.second);
    }
  }
  for (auto& l : matching) l(source_label, payload);
}

std::vector<std::type_index> App::state_order() const {
  return pelto::sync::locked_copy(mu_, state_order_);
}

bool App::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

int App::run(RunEventHandler handler) {
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
    run_handler_ = handler;
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  if (handler) handler(*this, ready);
  for (;;) {
    std::function<void()> work;
    std::optional<int> code;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || exit_code_; });
      if (exit_code_) {
        code = exit_code_;
        exit_code_.reset();
      } else {
        work = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (work) {
      work();
      continue;
    }
    RunEvent requested;
    requested.kind = RunEvent::Kind::ExitRequested;
    requested.exit_code = *code;
    if (handler) handler(*this, requested);
    if (requested.prevent_exit) continue;
    // No one will answer a dialog still showing: it ends unanswered, so its caller goes on.
    dialogs_.close_all();
    RunEvent exited;
    exited.kind = RunEvent::Kind::Exit;
    exited.exit_code = *code;
    if (handler) handler(*this, exited);
    {
      std::lock_guard lock(mu_);
      loop_ended_ = true;
      queue_.clear();
      run_handler_ = nullptr;
    }
    return *code;
  }
}

bool App::exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return false;
    // Queued behind the work already waiting, so an exit never overtakes it.
    queue_.push_back([this, code] {
      std::lock_guard inner(mu_);
      exit_code_ = code;
    });
  }
  cv_.notify_one();
  return true;
}

bool App::post_run_event(RunEvent event) {
  return run_on_main([this, event = std::move(event)]() mutable {
    if (auto handler = pelto::sync::locked_copy(mu_, run_handler_)) handler(*this, event);
  });
}

void App::set_script_evaluator(ScriptEvaluator evaluator) {
  std::lock_guard lock(mu_);
  evaluator_ = std::move(evaluator);
}

void App::evaluate(Window& window, std::string script, std::function<void(Result<Json>)> reply) {
  auto evaluator = pelto::sync::locked_copy(mu_, evaluator_);
  if (!evaluator) {
    reply(std::unexpected("no page is attached to window " + window.label()));
    return;
  }
  {
    std::lock_guard lock(window.mu_);
    window.evaluated_scripts_.push_back(script);
  }
  evaluator(window, std::move(script), std::move(reply));
}

void App::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_handler_ = std::move(handler);
}

void App::dispatch_window_event(Window& window, WindowEvent& event) {
  if (auto handler = pelto::sync::locked_copy(mu_, window_handler_)) handler(window, event);
}

void App::cleanup_before_exit() {
  std::vector<std::shared_ptr<Window>> windows;
  std::function<void(const std::vector<std::shared_ptr<Window>>&)> before_release;
  {
    std::lock_guard lock(mu_);
    trays_.clear();
    for (auto& [_, w] : windows_) windows.push_back(w);
    before_release = before_release_;
  }
  if (before_release) before_release(windows);
  for (auto& w : windows) {
    std::shared_ptr<WebPage> page;
    {
      std::lock_guard lock(w->mu_);
      w->destroyed_ = true;
      w->config_.visible = false;
      page = std::move(w->page_);
    }
    if (page) page->close();
    w->resources_.clear();
  }
  // The process may end without destroying the application, so the browser goes now.
  if (auto engine = web_engine()) engine->shutdown();
  std::lock_guard lock(mu_);
  windows_.clear();
}

void App::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(mu_);
  schemes_.insert_or_assign(std::move(scheme), std::move(handler));
}

void App::set_app_scheme_handler(SchemeHandler handler) {
  std::lock_guard lock(mu_);
  app_scheme_ = std::move(handler);
}

bool App::has_uri_scheme(std::string_view scheme) const {
  std::lock_guard lock(mu_);
  return scheme == kAppScheme || schemes_.contains(scheme);
}

void App::fetch(SchemeRequest request, std::function<void(SchemeResponse)> reply) {
  auto colon = request.uri.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : request.uri.substr(0, colon);
  SchemeHandler handler;
  {
    std::lock_guard lock(mu_);
    if (scheme == kAppScheme) {
      handler = app_scheme_;
    } else if (auto it = schemes_.find(scheme); it != schemes_.end()) {
      handler = it->second;
    }
  }
  if (!handler && scheme == kAppScheme) {
    // The framework's own handler: the embedded assets, by path.
    auto rest = request.uri.substr(colon + 1);
    auto path_start = rest.find('/', rest.starts_with("//") ? 2 : 0);
    std::string path = path_start == std::string::npos ? std::string() : rest.substr(path_start);
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    while (path.starts_with('/')) path.erase(0, 1);
    if (auto asset = assets_.get(path.empty() ? "index.html" : path)) {
      SchemeResponse r{200, {{"content-type", asset->mime_type}}, asset->bytes};
      if (asset->content_security_policy)
        r.headers["content-security-policy"] = *asset->content_security_policy;
      reply(std::move(r));
    } else {
      reply(SchemeResponse{404, {{"content-type", "text/plain"}}, "not found"});
    }
    return;
  }
  if (!handler) {
    reply(SchemeResponse{404, {{"content-type", "text/plain"}}, "unknown scheme " + scheme});
    return;
  }
  handler(*this, std::move(request), SchemeResponder(std::move(reply)));
}

void App::set_command_router(CommandRouter router) {
  std::lock_guard lock(mu_);
  router_ = std::move(router);
}

void App::invoke(Invoke call) {
  CommandRouter router;
  bool known_window;
  {
    std::lock_guard lock(mu_);
    known_window = windows_.contains(call.window_label);
    router = router_;
  }
  // Only a page can call, and every page lives in a window.
  if (!known_window) {
    call.responder.reject("no window with label " + call.window_label);
    return;
  }
  if (router && router(*this, call)) return;
  call.responder.reject("Command " + call.command + " not found");
}

void App::register_plugin(Plugin plugin) {
  std::lock_guard lock(mu_);
  plugins_.push_back(std::move(plugin));
}

std::vector<std::string> App::plugin_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.push_back(p.name);
  return out;
}

std::optional<Plugin> App::plugin(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& p : plugins_) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

std::optional<std::string> App::take_failure(FailPoint point, std::string_view subject) {
  std::lock_guard lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->point != point || (!it->match.empty() && it->match != subject)) continue;
    // A window failure names its window.
    if (point == FailPoint::WindowDestroy && it->match.empty()) continue;
    std::string error = it->error;
    if (--it->times <= 0) failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

void App::fail_next(FailPoint point, std::string error, int times, std::string match) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{point, std::move(error), times, std::move(match)});
}

Result<> App::set_menu(Menu menu) {
  if (auto f = take_failure(FailPoint::AppMenu, {})) return std::unexpected(*f);
  std::lock_guard lock(mu_);
  menu_ = std::move(menu);
  return {};
}

std::optional<Menu> App::menu() const { return pelto::sync::locked_copy(mu_, menu_); }

Result<MenuItem> App::menu_item(MenuItem item) {
  if (auto f = take_failure(FailPoint::MenuItem, item.id)) return std::unexpected(*f);
  return item;
}

Result<Image> App::decode_image(std::string_view bytes) {
  if (auto f = take_failure(FailPoint::ImageDecode, {})) return std::unexpected(*f);
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // The signature, then the IHDR chunk: length, type, width and height big-endian.
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR")
    return std::unexpected(std::string("the image is not a PNG"));
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  Image image{be32(16), be32(20), std::string(bytes)};
  if (image.width == 0 || image.height == 0)
    return std::unexpected(std::string("the image has no pixels"));
  return image;
}

Result<> App::create_tray(TrayIcon icon) {
  if (icon.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
  if (auto f = take_failure(FailPoint::TrayBuild, icon.id)) return std::unexpected(*f);
  std::lock_guard lock(mu_);
  for (const auto& t : trays_) {
    if (t->id == icon.id)
      return std::unexpected("a tray icon with id " + icon.id + " already exists");
  }
  const std::string name = icon.id + "#" + std::to_string(++tray_serial_);
  std::weak_ptr<std::pair<std::mutex, std::vector<std::string>>> history = tray_history_;
  {
    std::lock_guard h(tray_history_->first);
    tray_history_->second.push_back("created " + name);
  }
  trays_.push_back(
      std::shared_ptr<TrayIcon>(new TrayIcon(std::move(icon)), [history, name](TrayIcon* t) {
        delete t;
        if (auto h = history.lock()) {
          std::lock_guard l(h->first);
          h->second.push_back("released " + name);
        }
      }));
  return {};
}

std::optional<TrayIcon> App::tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& t : trays_) {
    if (t->id == id) return *t;
  }
  return std::nullopt;
}

Result<> App::update_tray(std::string_view id, const std::function<void(TrayIcon&)>& change) {
  std::lock_guard lock(mu_);
  for (auto& t : trays_) {
    if (t->id == id) {
      change(*t);
      return {};
    }
  }
  return std::unexpected("no tray icon with id " + std::string(id));
}

Result<> App::set_tray_menu(std::string_view id, Menu menu) {
  if (auto f = take_failure(FailPoint::TrayMenu, id)) return std::unexpected(*f);
  return update_tray(id, [&](TrayIcon& t) { t.menu = std::move(menu); });
}

std::shared_ptr<const TrayIcon> App::take_tray(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto it = trays_.begin(); it != trays_.end(); ++it) {
    if ((*it)->id == id) {
      auto icon = std::move(*it);
      trays_.erase(it);
      return icon;
    }
  }
  return nullptr;
}

bool App::remove_tray(std::string_view id) { return take_tray(id) != nullptr; }

std::vector<std::string> App::tray_history() const {
  std::lock_guard lock(tray_history_->first);
  return tray_history_->second;
}

void App::set_menu_event_handler(MenuEventHandler handler) {
  std::lock_guard lock(mu_);
  menu_handler_ = std::move(handler);
}

void App::set_tray_event_handler(TrayEventHandler handler) {
  std::lock_guard lock(mu_);
  tray_handler_ = std::move(handler);
}

void App::click_menu_item(const std::string& id) {
  // The application menu's standard Quit is the framework's own exit request.
  if (auto bar = menu(); bar) {
    if (const auto* item = bar->find(id);
        item && item->kind == MenuItem::Kind::Predefined && item->predefined == "quit") {
      exit(0);
      return;
    }
  }
  if (auto handler = pelto::sync::locked_copy(mu_, menu_handler_)) handler(*this, id);
}

void App::click_tray(const TrayEvent& event) {
  if (auto handler = pelto::sync::locked_copy(mu_, tray_handler_)) handler(*this, event);
}

Result<Shortcut> parse_shortcut(std::string_view accelerator) {
  Shortcut shortcut;
  shortcut.accelerator = std::string(accelerator);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = accelerator.find('+', start);
    // A trailing "+" is the key itself ("Cmd++").
    if (plus == accelerator.size() - 1 && plus == start) plus = std::string_view::npos;
    parts.emplace_back(accelerator.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto bad = [&] { return std::unexpected("invalid accelerator " + std::string(accelerator)); };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m;
    for (char c : parts[i]) m += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::uint8_t bit = 0;
    if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      bit = Shortcut::kSuper;
    } else if (m == "shift") {
      bit = Shortcut::kShift;
    } else if (m == "alt" || m == "option") {
      bit = Shortcut::kAlt;
    } else if (m == "ctrl" || m == "control") {
      bit = Shortcut::kControl;
    } else {
      return bad();
    }
    if (shortcut.modifiers & bit) return bad();
    shortcut.modifiers |= bit;
  }
  const auto& key = parts.back();
  if (key.empty()) return bad();
  for (char c : key) shortcut.key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return shortcut;
}

Result<> App::register_shortcut(std::string accelerator) {
  auto parsed = parse_shortcut(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lock(mu_);
  if (auto it = refused_shortcuts_.find(accelerator); it != refused_shortcuts_.end()) {
    return std::unexpected(it->second);
  }
  if (!shortcuts_.emplace(accelerator, std::move(*parsed)).second) {
    return std::unexpected(accelerator + " is already registered");
  }
  return {};
}

bool App::shortcut_registered(std::string_view accelerator) const {
  std::lock_guard lock(mu_);
  return shortcuts_.contains(accelerator);
}

void App::set_shortcut_handler(ShortcutHandler handler) {
  std::lock_guard lock(mu_);
  shortcut_handler_ = std::move(handler);
}

void App::refuse_shortcut(std::string accelerator, std::string reason) {
  std::lock_guard lock(mu_);
  refused_shortcuts_.insert_or_assign(std::move(accelerator), std::move(reason));
}

bool App::deliver_shortcut(const std::string& accelerator, ShortcutState state) {
  ShortcutHandler handler;
  Shortcut shortcut;
  {
    std::lock_guard lock(mu_);
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return false;
    shortcut = it->second;
    handler = shortcut_handler_;
  }
  if (handler) handler(*this, shortcut, state);
  return true;
}

bool App::press_shortcut(const std::string& accelerator) {
  if (!deliver_shortcut(accelerator, ShortcutState::Pressed)) return false;
  deliver_shortcut(accelerator, ShortcutState::Released);
  return true;
}

void App::set_window_lifecycle_hooks(
    std::function<void(Window&)> on_create,
    std::function<void(const std::vector<std::shared_ptr<Window>>&)> before_release) {
  std::lock_guard lock(mu_);
  on_window_created_ = std::move(on_create);
  before_release_ = std::move(before_release);
}

}  // namespace pelto::framework
