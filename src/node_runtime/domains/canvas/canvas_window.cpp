#include <boost/url/parse.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/async/deadline.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/on_main.hpp"

namespace pelto::node_runtime::canvas {

namespace async = pelto::async;

namespace {

auto logger() { return pelto::log::get("node_runtime::canvas"); }

async::Task<std::optional<std::string>> read_slot(const Slot& slot) {
  auto value = co_await slot->lock();
  co_return *value;
}

}  // namespace

std::string js_string_literal(const std::string& text) {
  std::string literal =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += literal[i];
    }
  }
  return out;
}

const std::string& bridge_script() {
  static const std::string script = R"JS((function () {
  if (window.__canvasBridgeInjected) return;
  window.__canvasBridgeInjected = true;
  function emit(event, payload, attempt) {
    var ipc = window.__PELTO_IPC__;
    if (ipc && typeof ipc.invoke === "function") {
      ipc.invoke("emit", { event: event, payload: payload });
      return;
    }
    if (attempt >= 5) {
      console.error("[a2ui-bridge] IPC is not available after retries; event dropped: " + event);
      return;
    }
    setTimeout(function () { emit(event, payload, attempt + 1); }, 50);
  }
  window.quillonCanvasA2UIAction = {
    postMessage: function (data) {
      try {
        var value = typeof data === "string" ? JSON.parse(data) : data;
        emit("canvas-a2ui-action", value, 0);
        console.log("[a2ui-bridge] event emitted ok");
      } catch (e) {
        console.error("[a2ui-bridge] postMessage error:", e);
      }
    }
  };
  console.log("[a2ui-bridge] canvas bridge injected");
})();)JS";
  return script;
}

async::Task<std::string> resolve_canvas_url(std::shared_ptr<CanvasHandler> canvas,
                                            std::optional<std::string> requested) {
  if (requested) {
    if (requested->starts_with("http://") || requested->starts_with("https://")) {
      co_return *requested;
    }
    logger()->info("Resolving local path '{}' to gateway canvas URL", *requested);
  }
  auto reading_content = read_slot(canvas->canvas_content_url);
  if (auto content = co_await std::move(reading_content)) co_return *content;
  auto reading_host = read_slot(canvas->canvas_host_url);
  if (auto host = co_await std::move(reading_host)) {
    std::string base = *host;
    while (base.ends_with('/')) base.pop_back();
    co_return base + kCanvasPagePath;
  }
  co_return "about:blank";
}

async::Task<bool> close_open_canvas(std::shared_ptr<AppHandle> app) {
  auto closing = on_main(app, [app]() -> AppResult<bool> {
    if (!app->has_window(kCanvasLabel)) return false;
    (void)app->close_window(kCanvasLabel);
    return true;
  });
  auto closed = co_await std::move(closing);
  co_return closed.value_or(false);
}

async::Task<AppResult<>> show_new_canvas(std::shared_ptr<AppHandle> app, WindowSpec spec) {
  auto building = on_main(app, [app, spec = std::move(spec)]() -> AppResult<> {
    if (auto built = app->create_window(spec); !built) return built;
    if (!spec.x) (void)app->center_window(kCanvasLabel);
    (void)app->show_window(kCanvasLabel);
    (void)app->unminimize_window(kCanvasLabel);
    (void)app->focus_window(kCanvasLabel);
    return {};
  });
  co_return co_await std::move(building);
}

async::Task<NodeResult<>> create_canvas_window(std::shared_ptr<CanvasHandler> canvas,
                                               std::string url, Placement placement) {
  auto closing = close_open_canvas(canvas->app);
  const bool closed = co_await std::move(closing);
  if (closed) {
    logger()->info("create_canvas_window: closed the existing canvas window");
    auto pause = async::sleep_for(std::chrono::milliseconds(500));
    co_await std::move(pause);
  }
  logger()->info("create_canvas_window: building window url={}", url);
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    co_return std::unexpected(
        NodeError::validation_failed("Invalid URL '" + url + "': " + parsed.error().message()));
  }
  WindowSpec spec;
  spec.label = kCanvasLabel;
  spec.url = url;
  // The tray's label table lives with the shell; the window keeps its default title here.
  spec.title = "Canvas";
  spec.width = placement.width;
  spec.height = placement.height;
  if (placement.x && placement.y) {
    spec.x = placement.x;
    spec.y = placement.y;
  }
  spec.init_scripts = {bridge_script()};
  spec.page_events = {"canvas-a2ui-action", "canvas-eval-reply-*", "canvas-snapshot-reply-*"};
  auto build = show_new_canvas(canvas->app, std::move(spec));
  auto built = co_await std::move(build);
  if (!built) {
    logger()->error("create_canvas_window: build failed: {}", built.error());
    co_return std::unexpected(
        NodeError::browser_bridge("Failed to create canvas window: " + built.error()));
  }
  logger()->info("create_canvas_window: window created and shown successfully");
  co_return NodeResult<>{};
}

async::Task<NodeResult<>> navigate_canvas(std::shared_ptr<CanvasHandler> canvas, std::string url) {
  struct Refusal {
    std::mutex mu;
    bool returned = false;
    std::optional<std::string> error;
  };
  auto refusal = std::make_shared<Refusal>();
  // Only a refusal that comes before the call returns counts: the script is not awaited,
  // and the page it replaces may well end its own evaluation.
  canvas->app->eval_in_window(kCanvasLabel,
                              "window.location.href = " + js_string_literal(url) + ";",
                              [refusal](AppResult<nlohmann::ordered_json> r) {
                                std::lock_guard lock(refusal->mu);
                                if (!r && !refusal->returned) refusal->error = r.error();
                              });
  std::optional<std::string> error;
  {
    std::lock_guard lock(refusal->mu);
    refusal->returned = true;
    error = refusal->error;
  }
  if (error) {
    co_return std::unexpected(NodeError::browser_bridge("Failed to navigate canvas: " + *error));
  }
  co_return NodeResult<>{};
}

}  // namespace pelto::node_runtime::canvas
