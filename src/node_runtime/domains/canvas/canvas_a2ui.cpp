#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <climits>

#include "common/async/deadline.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"

namespace pelto::node_runtime::canvas {

namespace async = pelto::async;
using nlohmann::json;

namespace {

auto logger() { return pelto::log::get("node_runtime::canvas"); }

constexpr const char* kAppName = "pelto-ai-studio";

// The latest address a listener heard; whichever write runs last stores it, so no update is
// lost to a slot that was busy when it came.
struct PendingUrl {
  std::mutex mu;
  std::optional<std::string> latest;
};

async::Task<void> store_latest(Slot slot, std::shared_ptr<PendingUrl> pending) {
  auto value = co_await slot->lock();
  std::lock_guard lock(pending->mu);
  *value = pending->latest;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return kAppName;
  std::string name(buf);
  if (name.empty() || !pelto::encoding::is_valid_utf8(name)) return kAppName;
  return name;
}

std::optional<std::string> trimmed_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text(pelto::encoding::trim_unicode_white_space(it->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// The first `limit` bytes, cut back to the last character that ends within them.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

CanvasListeners::~CanvasListeners() {
  for (auto id : app_ids) app->unlisten(id);
  for (auto id : link_ids) link->remove(id);
  logger()->info("CanvasHandler dropped: {} event listeners removed",
                 app_ids.size() + link_ids.size());
}

std::string sanitize_a2ui_token(std::string_view value) {
  std::string_view trimmed = pelto::encoding::trim_unicode_white_space(value);
  if (trimmed.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    if (len == 1 && (std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    i += std::min(len, trimmed.size() - i);
  }
  return out;
}

std::shared_ptr<CanvasHandler> make_canvas_handler(CanvasSetup setup) {
  auto canvas = std::make_shared<CanvasHandler>();
  canvas->app = setup.app;
  canvas->avatar_id = setup.avatar_id;
  if (setup.canvas_owner) canvas->canvas_owner = setup.canvas_owner;
  canvas->link = setup.link;
  // Fresh slots: nothing else can hold them yet.
  if (setup.canvas_host_url) **canvas->canvas_host_url->try_lock() = setup.canvas_host_url;
  if (setup.a2ui_host_url) **canvas->a2ui_host_url->try_lock() = setup.a2ui_host_url;

  auto listeners = std::make_unique<CanvasListeners>();
  listeners->app = setup.app;
  listeners->link = setup.link;
  if (setup.link && setup.executor) {
    struct Feed {
      const char* event;
      Slot slot;
      const char* log;
    };
    for (const Feed& feed : {Feed{"node-runtime:canvas-host-url", canvas->canvas_host_url,
                                  "Canvas host URL updated: {}"},
                             Feed{"node-runtime:a2ui-host-url", canvas->a2ui_host_url,
                                  "A2UI host URL override updated: {}"},
                             Feed{"node-runtime:canvas-content-url", canvas->canvas_content_url,
                                  "Canvas content URL updated: {}"}}) {
      auto pending = std::make_shared<PendingUrl>();
      listeners->link_ids.push_back(setup.link->on_url(
          [feed, pending, ex = setup.executor](std::string_view event, const std::string& url) {
            if (event != feed.event) return;
            logger()->info(fmt::runtime(feed.log), url);
            {
              std::lock_guard lock(pending->mu);
              pending->latest = url;
            }
            (void)async::spawn(ex, store_latest(feed.slot, pending), "canvas-url");
          }));
    }
  }
  if (setup.executor) {
    listeners->app_ids.push_back(setup.app->listen(
        "canvas-a2ui-action", [weak = std::weak_ptr<CanvasHandler>(canvas), ex = setup.executor](
                                  const std::string&, const nlohmann::ordered_json& payload) {
          auto handler = weak.lock();
          if (!handler) return;
          (void)async::spawn(ex, a2ui_action(std::move(handler), payload.dump()), "a2ui-action");
        }));
  }
  canvas->listeners = std::move(listeners);
  return canvas;
}

async::Task<void> a2ui_action(std::shared_ptr<CanvasHandler> canvas, std::string text) {
  {
    auto owner = co_await canvas->canvas_owner->lock();
    if (!*owner || **owner != canvas->avatar_id) co_return;
  }
  json payload;
  std::optional<std::string> failure;
  try {
    payload = json::parse(text);
  } catch (const json::exception& e) {
    failure = e.what();
  }
  if (failure) {
    logger()->error("a2ui action: failed to parse payload: {} raw_len={}", *failure, text.size());
    logger()->debug("a2ui action: raw payload: {}", utf8_prefix(text, 200));
    co_return;
  }
  if (payload.is_string()) {
    logger()->debug("a2ui action: unwrapping string payload");
    const std::string inner = payload.get<std::string>();
    try {
      payload = json::parse(inner);
    } catch (const json::exception& e) {
      failure = e.what();
    }
    if (failure) {
      logger()->error("a2ui action: failed to parse inner payload: {} str={}", *failure, inner);
      co_return;
    }
  }
  const json action =
      payload.is_object() && payload.contains("userAction") ? payload["userAction"] : payload;
  std::optional<std::string> name;
  if (action.is_object()) {
    name = action.contains("name") ? trimmed_text(action, "name") : trimmed_text(action, "action");
  }
  if (!name) {
    logger()->warn("a2ui action: missing action name");
    co_return;
  }
  const std::string id = trimmed_text(action, "id").value_or(pelto::encoding::uuid_v4());
  const std::string surface = trimmed_text(action, "surfaceId").value_or("main");
  const std::string component = trimmed_text(action, "sourceComponentId").value_or("-");
  std::optional<std::string> context;
  if (action.contains("context")) context = action["context"].dump();
  std::string session = "main";
  {
    auto key = co_await canvas->a2ui_session_key->lock();
    if (*key) session = **key;
  }
  std::string message =
      "CANVAS_A2UI action=" + sanitize_a2ui_token(*name) +
      " session=" + sanitize_a2ui_token(session) + " surface=" + sanitize_a2ui_token(surface) +
      " component=" + sanitize_a2ui_token(component) + " host=" + sanitize_a2ui_token(host_name()) +
      " instance=" + sanitize_a2ui_token(kAppName);
  if (context) message += " ctx=" + *context;
  message += " default=update_canvas";
  logger()->info("A2UI action: {} session={}", *name, session);

  json request = {
      {"deliver", false}, {"message", message}, {"sessionKey", session}, {"thinking", "low"}};
  json params = {{"event", "agent.request"}, {"payloadJSON", request.dump()}};
  NodeResult<> sent =
      std::unexpected(NodeError::web_socket("the avatar has no gateway connection"));
  if (canvas->link) {
    auto sending = canvas->link->send_node_event(params);
    sent = co_await std::move(sending);
  }

  if (!canvas->app->has_window(kCanvasLabel)) co_return;
  json detail = {{"error", sent ? std::string() : sent.error().display()},
                 {"id", id},
                 {"ok", sent.has_value()}};
  const std::string script =
      "window.dispatchEvent(new CustomEvent(\"quillon:a2ui-action-status\", {detail: {id: " +
      js_string_literal(id) + ", ok: " + (sent ? "true" : "false") +
      ", error: " + js_string_literal(detail["error"].get<std::string>()) + "}}));";
  canvas->app->eval_in_window(kCanvasLabel, script, [](AppResult<nlohmann::ordered_json>) {});
}

async::Task<std::expected<std::string, std::string>> test_canvas_window(
    std::shared_ptr<AppHandle> app, std::string url) {
  auto closing = close_open_canvas(app);
  const bool closed = co_await std::move(closing);
  if (closed) {
    logger()->info("test_canvas_window: closed the existing canvas window");
    auto pause = async::sleep_for(std::chrono::milliseconds(500));
    co_await std::move(pause);
  }
  logger()->info("test_canvas_window: url={}", url);
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    co_return std::unexpected("Invalid URL: " + parsed.error().message());
  }
  WindowSpec spec;
  spec.label = kCanvasLabel;
  spec.url = url;
  spec.title = "Canvas (Test)";
  spec.width = 800;
  spec.height = 600;
  auto build = show_new_canvas(app, std::move(spec));
  auto built = co_await std::move(build);
  if (!built) {
    logger()->error("test_canvas_window: build failed: {}", built.error());
    co_return std::unexpected("Failed to create window: " + built.error());
  }
  logger()->info("test_canvas_window: window created OK");
  co_return std::string("Window created successfully");
}

}  // namespace pelto::node_runtime::canvas
