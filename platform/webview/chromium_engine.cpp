#include "platform/webview/chromium_engine.hpp"

#include <atomic>
#include <map>
#include <set>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"

namespace pelto::webview {

using framework::ScreenshotOptions;
using framework::WebPageHooks;
using framework::WebPageSpec;

namespace {

constexpr const char* kBinding = "__peltoIpc";

// Installed before every other script: the page's side of the IPC, in the top frame only.
constexpr const char* kIpcScript = R"JS(if (window === window.top) {
  (() => {
    const binding = window.__peltoIpc;
    if (typeof binding !== "function" || window.__PELTO_IPC__) return;
    const send = (cmd, args) =>
      binding(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    const ipc = Object.freeze({
      invoke(cmd, args) { send(cmd, args); return Promise.resolve(null); },
      emit(event, payload) { send("emit", { event, payload }); return Promise.resolve(null); },
    });
    Object.defineProperty(window, "__PELTO_IPC__", { value: ipc });
  })();
})JS";

// The same for the application's own pages, whose calls are answered: each call carries an id,
// and the answer comes back through __peltoIpcAnswer. Bytes travel as Base64 both ways.
constexpr const char* kAppIpcScript = R"JS(if (window === window.top) {
  (() => {
    const binding = window.__peltoIpc;
    if (typeof binding !== "function" || window.__PELTO_IPC__) return;
    const pending = new Map();
    let next = 1;
    const toBase64 = (bytes) => {
      let text = "";
      for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    Object.defineProperty(window, "__peltoIpcAnswer", {
      value: (id, ok, value, raw) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (!ok) call.reject(value);
        else call.resolve(raw === null ? value : fromBase64(raw));
      },
    });
    const ipc = Object.freeze({
      invoke(cmd, args, options) {
        const id = next++;
        const message = { id, cmd: String(cmd) };
        if (args instanceof ArrayBuffer) args = new Uint8Array(args);
        if (args instanceof Uint8Array) message.raw = toBase64(args);
        else message.args = args === undefined ? {} : args;
        if (options && options.headers) message.headers = options.headers;
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          binding(JSON.stringify(message));
        });
      },
      emit(event, payload) {
        binding(JSON.stringify({ cmd: "emit", args: { event, payload } }));
        return Promise.resolve(null);
      },
    });
    Object.defineProperty(window, "__PELTO_IPC__", { value: ipc });
  })();
})JS";

std::string top_frame_only(const std::string& script) {
  return "if (window === window.top) {\n" + script + "\n}";
}

}  // namespace

class ChromiumPage final : public framework::WebPage,
                           public std::enable_shared_from_this<ChromiumPage> {
 public:
  ChromiumPage(std::weak_ptr<DevToolsClient> client, std::string target, std::string session,
               WebPageHooks hooks, double width, double height, bool app_page = false)
      : client_(std::move(client)),
        target_(std::move(target)),
        session_(std::move(session)),
        hooks_(std::move(hooks)),
        app_page_(app_page),
        width_(width),
        height_(height) {}

  const std::string& session() const { return session_; }

  void evaluate(std::string script, std::function<void(Result<Json>)> reply) override {
    if (!alive()) return reply(std::unexpected(gone()));
    Json params = Json::object();
    params["expression"] = std::move(script);
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    call("Runtime.evaluate", std::move(params), session_,
         [reply = std::move(reply)](Result<Json> r) { answer_script(r, reply); });
  }

  // Runtime.callFunctionOn in the top frame's current document: the browser compiles a
  // declaration it has seen once, where an evaluated call would be new text each time.
  void call_function(std::string declaration, std::vector<Json> arguments,
                     std::function<void(Result<Json>)> reply) override {
    if (!alive()) return reply(std::unexpected(gone()));
    std::optional<std::int64_t> context;
    {
      std::lock_guard lock(mu_);
      context = current_context_;
    }
    if (!context) return evaluate(framework::function_call_script(declaration, arguments), reply);
    Json params = {{"functionDeclaration", declaration},
                   {"arguments", Json::array()},
                   {"executionContextId", *context},
                   {"returnByValue", true},
                   {"awaitPromise", true}};
    for (const auto& a : arguments) params["arguments"].push_back({{"value", a}});
    std::weak_ptr<ChromiumPage> weak = weak_from_this();
    auto answer = [weak, declaration = std::move(declaration), arguments = std::move(arguments),
                   reply = std::move(reply)](Result<Json> r) {
      // The document went between the lookup and the call: evaluating reaches the next one.
      auto self = weak.lock();
      if (!r && self && r.error().kind == framework::AppErrorKind::ContextGone) {
        return self->evaluate(framework::function_call_script(declaration, arguments), reply);
      }
      answer_script(r, reply);
    };
    call("Runtime.callFunctionOn", std::move(params), session_, std::move(answer));
  }

  Result<> navigate(const std::string& url) override {
    if (!alive()) return std::unexpected(gone());
    call("Page.navigate", {{"url", url}}, session_, [](Result<Json>) {});
    return {};
  }

  Result<> add_init_script(const std::string& script) override {
    if (!alive()) return std::unexpected(gone());
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", top_frame_only(script)}}, session_,
         [](Result<Json>) {});
    return {};
  }

  Result<> set_viewport(double width, double height) override {
    if (!alive()) return std::unexpected(gone());
    {
      std::lock_guard lock(mu_);
      width_ = width;
      height_ = height;
    }
    call("Emulation.setDeviceMetricsOverride", viewport(width, height), session_,
         [](Result<Json>) {});
    return {};
  }

  void screenshot(ScreenshotOptions options,
                  std::function<void(Result<std::string>)> reply) override {
    if (!alive()) return reply(std::unexpected(gone()));
    double width, height;
    {
      std::lock_guard lock(mu_);
      width = width_;
      height = height_;
    }
    const bool jpeg = options.format == "jpeg" || options.format == "jpg";
    Json params = {{"format", jpeg ? "jpeg" : "png"}};
    if (jpeg && options.quality) params["quality"] = std::clamp(*options.quality, 0, 100);
    double scale = options.width && *options.width > 0 && width > 0 ? *options.width / width : 1.0;
    params["clip"] = {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", scale}};
    call("Page.captureScreenshot", std::move(params), session_,
         [reply = std::move(reply)](Result<Json> r) {
           if (!r) return reply(std::unexpected(r.error()));
           if (!r->contains("data") || !(*r)["data"].is_string()) {
             return reply(std::unexpected(std::string("no image in the capture")));
           }
           reply((*r)["data"].get<std::string>());
         });
  }

  bool alive() const override {
    if (!alive_.load()) return false;
    auto client = client_.lock();
    return client && client->connected();
  }

  void close() override {
    if (!alive_.exchange(false)) return;
    call("Target.closeTarget", {{"targetId", target_}}, "", [](Result<Json>) {});
  }

  void mark_gone() { alive_ = false; }

  // On the client's thread.
  void on_event(const std::string& method, const Json& params) {
    if (method == "Runtime.executionContextCreated") {
      const Json& ctx = params["context"];
      const Json aux = ctx.value("auxData", Json::object());
      if (aux.value("frameId", std::string()) == target_ && aux.value("isDefault", false)) {
        std::lock_guard lock(mu_);
        current_context_ = ctx.value("id", std::int64_t{0});
        main_contexts_.insert(*current_context_);
      }
    } else if (method == "Runtime.executionContextDestroyed") {
      const auto id = params.value("executionContextId", std::int64_t{0});
      std::lock_guard lock(mu_);
      main_contexts_.erase(id);
      if (current_context_ == id) current_context_.reset();
    } else if (method == "Runtime.executionContextsCleared") {
      std::lock_guard lock(mu_);
      main_contexts_.clear();
      current_context_.reset();
    } else if (method == "Runtime.bindingCalled") {
      on_binding(params);
    } else if (method == "Fetch.requestPaused") {
      on_request_paused(params);
    } else if (method == "Page.frameNavigated") {
      const Json& frame = params["frame"];
      if (!frame.contains("parentId") && hooks_.on_url) {
        hooks_.on_url(frame.value("url", std::string()) +
                      frame.value("urlFragment", std::string()));
      }
    } else if (method == "Page.navigatedWithinDocument") {
      if (params.value("frameId", std::string()) == target_ && hooks_.on_url) {
        hooks_.on_url(params.value("url", std::string()));
      }
    } else if (method == "Inspector.targetCrashed" || method == "Inspector.detached") {
      mark_gone();
    }
  }

  static Json viewport(double width, double height) {
    return {{"width", static_cast<int>(width)},
            {"height", static_cast<int>(height)},
            {"deviceScaleFactor", 1},
            {"mobile", false}};
  }

 private:
  std::string gone() const { return "the page is gone (its window closed or its browser ended)"; }

  // Through the browser's connection while the engine keeps it; once it is gone the reply
  // learns so at once.
  void call(std::string method, Json params, const std::string& session,
            DevToolsClient::Reply reply) const {
    auto client = client_.lock();
    if (!client) return reply(std::unexpected(std::string("DevTools connection closed")));
    client->call(std::move(method), std::move(params), session, std::move(reply));
  }

  static void answer_script(const Result<Json>& r, const std::function<void(Result<Json>)>& reply) {
    if (!r) return reply(std::unexpected(r.error()));
    if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
      std::string text = ex->value("text", std::string("script failed"));
      if (auto e = ex->find("exception"); e != ex->end() && e->is_object()) {
        text = e->value("description", e->value("value", Json(text)).dump());
      }
      return reply(std::unexpected(text));
    }
    const Json& result = (*r)["result"];
    if (result.contains("value")) return reply(result["value"]);
    if (result.contains("unserializableValue")) return reply(result["unserializableValue"]);
    reply(Json(nullptr));
  }

  void on_binding(const Json& params) {
    if (params.value("name", std::string()) != kBinding || !alive()) return;
    {
      // Only the top frame's own document may speak for the window.
      std::lock_guard lock(mu_);
      if (!main_contexts_.contains(params.value("executionContextId", std::int64_t{-1}))) return;
    }
    Json message = Json::parse(params.value("payload", std::string()), nullptr, false);
    if (app_page_ && message.is_object() && message.contains("id")) return on_app_invoke(message);
    if (!message.is_object() || message.value("cmd", std::string()) != "emit") return;
    Json args = message.value("args", Json::object());
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return;
    if (hooks_.on_event) {
      hooks_.on_event(args["event"].get<std::string>(),
                      args.contains("payload") ? args["payload"] : Json(nullptr));
    }
  }

  // An application page's command: handed to the application, answered into the page.
  void on_app_invoke(const Json& message) {
    if (!message["id"].is_number_integer()) return;
    const auto id = message["id"].get<std::int64_t>();
    framework::AppInvoke call;
    call.command = message.value("cmd", std::string());
    if (auto raw = message.find("raw"); raw != message.end()) {
      auto bytes = raw->is_string() ? pelto::encoding::base64_decode(raw->get<std::string>())
                                    : std::unexpected(pelto::encoding::DecodeError{});
      if (!bytes) return answer(id, {false, Json("invalid raw body"), std::nullopt});
      call.raw = std::move(*bytes);
    } else if (auto args = message.find("args"); args != message.end()) {
      call.args = *args;
    }
    if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) call.headers[name] = value.get<std::string>();
      }
    }
    if (!hooks_.on_invoke) return answer(id, {false, Json("commands are not available"), {}});
    std::weak_ptr<ChromiumPage> weak = weak_from_this();
    hooks_.on_invoke(std::move(call), [weak, id](framework::AppInvokeAnswer a) {
      if (auto self = weak.lock()) self->answer(id, std::move(a));
    });
  }

  void answer(std::int64_t id, framework::AppInvokeAnswer a) {
    const Json raw = a.raw ? Json(pelto::encoding::base64_encode(*a.raw)) : Json(nullptr);
    // The answer can be megabytes of text: written once into the script, by the project's
    // writer (which also takes text that is not UTF-8 without throwing).
    std::string script =
        "window.__peltoIpcAnswer(" + std::to_string(id) + (a.ok ? ",true," : ",false,");
    script += pelto::json::dump(a.value);
    script.push_back(',');
    script += pelto::json::dump(raw);
    script.push_back(')');
    evaluate(std::move(script), [](Result<Json>) {});
  }

  // A load from one of the application's schemes, answered by the application.
  void on_request_paused(const Json& params) {
    const std::string request_id = params.value("requestId", std::string());
    const std::string url = params.value("request", Json::object()).value("url", std::string());
    auto fulfil = [weak = client_, session = session_, request_id](framework::AppFetchReply r) {
      auto client = weak.lock();
      if (!client) return;
      Json headers = Json::array();
      for (const auto& [name, value] : r.headers)
        headers.push_back({{"name", name}, {"value", value}});
      client->call("Fetch.fulfillRequest",
                   {{"requestId", request_id},
                    {"responseCode", r.status},
                    {"responseHeaders", std::move(headers)},
                    {"body", pelto::encoding::base64_encode(r.body)}},
                   session, [](Result<Json>) {});
    };
    if (!hooks_.on_fetch) return fulfil({404, {}, "not found"});
    hooks_.on_fetch(url, std::move(fulfil));
  }

  // Weak: the engine owns the connection, which must never be dropped on its own thread.
  std::weak_ptr<DevToolsClient> client_;
  const std::string target_;
  const std::string session_;
  const WebPageHooks hooks_;
  const bool app_page_;
  std::atomic<bool> alive_{true};
  mutable std::mutex mu_;
  double width_;
  double height_;
  std::set<std::int64_t> main_contexts_;
  std::optional<std::int64_t> current_context_;  // the top frame's latest document
};

struct ChromiumEngine::Routes {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<ChromiumPage>> pages;

  std::shared_ptr<ChromiumPage> find(const std::string& session) {
    std::lock_guard lock(mu);
    auto it = pages.find(session);
    return it == pages.end() ? nullptr : it->second.lock();
  }
  void gone_all() {
    std::map<std::string, std::weak_ptr<ChromiumPage>> all;
    {
      std::lock_guard lock(mu);
      all.swap(pages);
    }
    for (auto& [_, weak] : all) {
      if (auto p = weak.lock()) p->mark_gone();
    }
  }
};

ChromiumEngine::ChromiumEngine(ChromiumOptions options)
    : options_(std::move(options)), routes_(std::make_shared<Routes>()) {}

ChromiumEngine::~ChromiumEngine() { shutdown(); }

void ChromiumEngine::shutdown() {
  std::optional<Browser> browser;
  {
    std::lock_guard lock(mu_);
    browser.swap(browser_);
    // A browser still starting is not kept: its launcher ends it when it comes back.
    ++generation_;
  }
  routes_->gone_all();
  if (browser) {
    browser->client->close();
    browser->process->stop();
  }
}

std::optional<pid_t> ChromiumEngine::browser_pid() const {
  std::lock_guard lock(mu_);
  if (!browser_) return std::nullopt;
  return browser_->process->pid();
}

std::optional<std::filesystem::path> ChromiumEngine::browser_dir() const {
  std::lock_guard lock(mu_);
  if (!browser_) return std::nullopt;
  return browser_->process->private_dir();
}

Result<std::shared_ptr<DevToolsClient>> ChromiumEngine::client() {
  std::unique_lock lock(mu_);
  for (;;) {
    launched_.wait(lock, [&] { return !launching_; });
    if (browser_ && browser_->client->connected() && browser_->process->running()) {
      return browser_->client;
    }
    if (!browser_) break;
    // A browser that died or lost its connection is replaced by a fresh one; it is ended
    // without the lock, and another caller may have started the fresh one meanwhile.
    std::optional<Browser> dead;
    dead.swap(browser_);
    lock.unlock();
    routes_->gone_all();
    dead->client->close();
    dead.reset();
    lock.lock();
  }
  // One launch at a time, run without the lock: the browser takes seconds to open its
  // endpoint, and the engine's other callers only wait for it when they need it too.
  launching_ = true;
  const std::uint64_t generation = generation_;
  lock.unlock();
  auto launched = launch();
  lock.lock();
  launching_ = false;
  launched_.notify_all();
  if (!launched) return std::unexpected(launched.error());
  if (generation != generation_) {
    lock.unlock();
    launched->client->close();
    return std::unexpected(std::string("the web engine shut down while its browser started"));
  }
  browser_ = std::move(*launched);
  return browser_->client;
}

Result<ChromiumEngine::Browser> ChromiumEngine::launch() {
  auto process = ChromiumProcess::launch(options_);
  if (!process) return std::unexpected(process.error());
  auto on_event = [routes = routes_](const std::string& method, const Json& params,
                                     const std::string& session) {
    if (session.empty()) {
      if (method == "Target.detachedFromTarget") {
        if (auto p = routes->find(params.value("sessionId", std::string()))) p->mark_gone();
      }
      return;
    }
    if (auto p = routes->find(session)) p->on_event(method, params);
  };
  auto client = DevToolsClient::connect((*process)->browser_endpoint(), std::move(on_event),
                                        [routes = routes_] { routes->gone_all(); });
  if (!client) return std::unexpected(client.error());
  return Browser{std::move(*process), std::move(*client)};
}

Result<std::shared_ptr<framework::WebPage>> ChromiumEngine::open(const WebPageSpec& spec,
                                                                 WebPageHooks hooks) {
  auto started = client();
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<DevToolsClient> client = std::move(*started);
  auto target = client->call_sync("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::unexpected("cannot open a page: " + target.error().message);
  const std::string target_id = target->value("targetId", std::string());
  auto attached =
      client->call_sync("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
  if (!attached) return std::unexpected("cannot attach to the page: " + attached.error().message);
  const std::string session = attached->value("sessionId", std::string());
  auto page = std::make_shared<ChromiumPage>(client, target_id, session, std::move(hooks),
                                             spec.width, spec.height, spec.app_page);
  {
    std::lock_guard lock(routes_->mu);
    routes_->pages[session] = page;
  }
  std::vector<std::pair<std::string, Json>> steps = {
      {"Page.enable", Json::object()},
      {"Runtime.addBinding", {{"name", kBinding}}},
      {"Runtime.enable", Json::object()},
      {"Page.addScriptToEvaluateOnNewDocument",
       {{"source", spec.app_page ? kAppIpcScript : kIpcScript}}},
  };
  // The application's schemes are served by the application, never by the network.
  if (spec.app_page) {
    steps.push_back(
        {"Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "http://*.localhost/*"}}})}}});
  }
  for (const auto& script : spec.init_scripts) {
    steps.push_back(
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", top_frame_only(script)}}});
  }
  steps.push_back(
      {"Emulation.setDeviceMetricsOverride", ChromiumPage::viewport(spec.width, spec.height)});
  steps.push_back({"Page.navigate", {{"url", spec.url}}});
  for (auto& [method, params] : steps) {
    auto done = client->call_sync(method, std::move(params), session);
    if (!done) {
      page->close();
      return std::unexpected("cannot prepare the page (" + method + "): " + done.error().message);
    }
  }
  return std::shared_ptr<framework::WebPage>(page);
}

}  // namespace pelto::webview
