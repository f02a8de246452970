// canvas.eval of "return 1" through the reply-event round trip, beside a bare DevTools
// Runtime.evaluate of "1" on the same page of the same headless Chromium.

#include <benchmark/benchmark.h>

#include <future>

#include "app/framework_app_handle.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/domains/canvas/canvas_test_support.hpp"
#include "platform/framework/app.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "tests/support/http/http_server.hpp"

namespace {

namespace canvas = pelto::node_runtime::canvas;
using nlohmann::json;

struct Setup {
  pelto::async::Runtime rt{2};
  pelto::test::HttpTestServer http;
  std::shared_ptr<pelto::framework::App> app =
      std::make_shared<pelto::framework::App>(pelto::framework::AppConfig{});
  canvas::testing::Avatar avatar;
  bool ready = false;

  Setup() {
    if (!pelto::webview::find_chromium()) return;
    app->set_web_engine(std::make_shared<pelto::webview::ChromiumEngine>());
    avatar = canvas::testing::make_avatar(std::make_shared<pelto::app::FrameworkAppHandle>(app),
                                          "bench", canvas::make_slot());
    http.route("/page", {200, "text/html", "<p>bench</p>"});
    auto r = canvas::testing::call(rt, avatar, "canvas.present", {{"url", http.url("/page")}});
    // The first evaluation waits for the page to have loaded.
    ready = r && canvas::testing::call(rt, avatar, "canvas.eval", {{"javaScript", "return 1"}});
  }
  ~Setup() { app->cleanup_before_exit(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_canvas_eval(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("chromium is missing");
  for (auto _ : state) {
    auto r = canvas::testing::call(s.rt, s.avatar, "canvas.eval", {{"javaScript", "return 1"}});
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_canvas_eval)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_devtools_evaluate(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("chromium is missing");
  auto window = s.app->window(canvas::kCanvasLabel);
  for (auto _ : state) {
    std::promise<bool> done;
    window->eval("1", [&](pelto::framework::Result<pelto::framework::Json> r) {
      done.set_value(r.has_value());
    });
    if (!done.get_future().get()) return state.SkipWithError("evaluation failed");
  }
}
BENCHMARK(BM_devtools_evaluate)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
