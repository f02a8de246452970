#include "node_runtime/domains/canvas/canvas_domain.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "node_runtime/config/node_config.hpp"
#include "node_runtime/domains/canvas/canvas_scripts.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::canvas {

namespace async = pelto::async;
using nlohmann::json;

namespace {

auto logger() { return pelto::log::get("node_runtime::canvas"); }

using CanvasPtr = std::shared_ptr<CanvasHandler>;

// The owner claim comes before any parameter is read, so even a refused call takes the canvas.
async::Task<void> claim(const CanvasPtr& canvas) {
  auto owner = co_await canvas->canvas_owner->lock();
  *owner = canvas->avatar_id;
}

std::optional<double> number(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string debug_form(const std::optional<std::string>& text) {
  return text ? "Some(" + json(*text).dump() + ")" : "None";
}

async::Task<CommandResult> present(CanvasPtr canvas, json raw, Invocation) {
  auto claiming = claim(canvas);
  co_await std::move(claiming);
  const MethodParams params(raw);
  std::optional<std::string> requested = params.trimmed_text("url");
  Placement placement;
  if (const json* p = params.member("placement"); p && p->is_object()) {
    placement.width = number(*p, "width").value_or(800);
    placement.height = number(*p, "height").value_or(600);
    placement.x = number(*p, "x");
    placement.y = number(*p, "y");
  }
  logger()->info("canvas.present: explicit_url={} size={}x{}", debug_form(requested),
                 placement.width, placement.height);
  if (!canvas->app->has_window(kCanvasLabel)) {
    auto resolve = resolve_canvas_url(canvas, requested);
    std::string url = co_await std::move(resolve);
    logger()->info("canvas.present: creating new window with url={}", url);
    auto create = create_canvas_window(canvas, url, placement);
    if (auto made = co_await std::move(create); !made) co_return std::unexpected(made.error());
    logger()->info("canvas.present: window created successfully");
    co_return json{{"ok", true}, {"url", url}};
  }
  (void)canvas->app->show_window(kCanvasLabel);
  if (!requested) {
    logger()->info("canvas.present: reusing existing window");
    co_return json{{"ok", true}};
  }
  auto resolve = resolve_canvas_url(canvas, requested);
  std::string url = co_await std::move(resolve);
  logger()->info("canvas.present: navigating existing window to {}", url);
  auto go = navigate_canvas(canvas, url);
  if (auto done = co_await std::move(go); !done) co_return std::unexpected(done.error());
  co_return json{{"ok", true}};
}

CommandResult hide(CanvasPtr canvas, NoParams, Invocation) {
  if (canvas->app->has_window(kCanvasLabel)) (void)canvas->app->hide_window(kCanvasLabel);
  return json{{"ok", true}};
}

async::Task<CommandResult> navigate(CanvasPtr canvas, json raw, Invocation) {
  auto claiming = claim(canvas);
  co_await std::move(claiming);
  const MethodParams params(raw);
  std::optional<std::string> requested = params.trimmed_text("url");
  if (!requested)
    co_return std::unexpected(NodeError::validation_failed("Missing 'url' parameter"));
  auto resolve = resolve_canvas_url(canvas, requested);
  std::string url = co_await std::move(resolve);
  if (canvas->app->has_window(kCanvasLabel)) {
    (void)canvas->app->show_window(kCanvasLabel);
    auto go = navigate_canvas(canvas, url);
    if (auto done = co_await std::move(go); !done) co_return std::unexpected(done.error());
    logger()->info("canvas.navigate: navigated to {}", url);
    co_return json{{"ok", true}, {"url", url}};
  }
  auto create = create_canvas_window(canvas, url, Placement{});
  if (auto made = co_await std::move(create); !made) co_return std::unexpected(made.error());
  logger()->info("canvas.navigate: created new window with url={}", url);
  co_return json{{"ok", true}, {"url", url}};
}

async::Task<CommandResult> eval(CanvasPtr canvas, json raw, Invocation) {
  auto claiming = claim(canvas);
  co_await std::move(claiming);
  auto evaluating = eval_in_canvas(std::move(canvas), std::move(raw));
  co_return co_await std::move(evaluating);
}

async::Task<CommandResult> snapshot(CanvasPtr canvas, json raw, Invocation) {
  auto snapshot = snapshot_canvas(std::move(canvas), std::move(raw));
  co_return co_await std::move(snapshot);
}

const CommandTable<CanvasHandler>& table() {
  static const CommandTable<CanvasHandler> rows = {
      {"canvas.present", whole_params, present},   {"canvas.hide", no_params, hide},
      {"canvas.navigate", whole_params, navigate}, {"canvas.eval", whole_params, eval},
      {"canvas.snapshot", whole_params, snapshot},
  };
  return rows;
}

class CanvasFactory final : public TableFactory<CanvasHandler> {
 public:
  CanvasFactory() : TableFactory("canvas", table()) {}

  pelto::async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan) const override {
    co_return std::make_shared<CanvasOwner>();
  }

 protected:
  std::shared_ptr<CanvasHandler> make(DomainLoan loan) const override {
    auto owner = std::dynamic_pointer_cast<CanvasOwner>(loan.retained);
    CanvasSetup setup{loan.app,         loan.avatar_id, owner ? owner->slot : nullptr, {}, {},
                      loan.avatar_link, loan.executor};
    if (loan.config) {
      setup.canvas_host_url = loan.config->canvas_host_url;
      setup.a2ui_host_url = loan.config->a2ui_host_url;
    }
    return make_canvas_handler(std::move(setup));
  }
};

}  // namespace

std::shared_ptr<const DomainFactory> canvas_domain() { return std::make_shared<CanvasFactory>(); }

}  // namespace pelto::node_runtime::canvas
