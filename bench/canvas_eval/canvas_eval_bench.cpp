// canvas.eval of "return 1" through the reply-event round trip, beside a bare DevTools
// Runtime.evaluate of "1" on the same page of the same headless Chromium.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "app/windows/framework_app_handle.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/framework_test_support.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/node_runtime/domains/canvas/canvas_test_support.hpp"

namespace {

namespace canvas = pelto::node_runtime::canvas;
using nlohmann::json;

struct Setup {
  pelto::async::Runtime rt{2};
  pelto::test::HttpTestServer http;
  std::shared_ptr<pelto::framework::App> app =
      std::make_shared<pelto::framework::App>(pelto::framework::AppConfig{});
  std::optional<pelto::framework::testing::AppLoop> loop{std::in_place, *app};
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
  ~Setup() {
    loop.reset();
    app->cleanup_before_exit();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool canvas_eval(Setup& s) {
  return canvas::testing::call(s.rt, s.avatar, "canvas.eval", {{"javaScript", "return 1"}})
      .has_value();
}

bool devtools_evaluate(pelto::framework::Window& window) {
  std::promise<bool> done;
  window.eval("1", [&](pelto::framework::Result<pelto::framework::Json> r) {
    done.set_value(r.has_value());
  });
  return done.get_future().get();
}

void BM_canvas_eval(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("chromium is missing");
  for (auto _ : state) {
    if (!canvas_eval(s)) return state.SkipWithError("canvas.eval failed");
  }
}
BENCHMARK(BM_canvas_eval)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_devtools_evaluate(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("chromium is missing");
  auto window = s.app->window(canvas::kCanvasLabel);
  for (auto _ : state) {
    if (!devtools_evaluate(*window)) return state.SkipWithError("evaluation failed");
  }
}
BENCHMARK(BM_devtools_evaluate)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both round trips in alternating blocks, so a machine whose speed drifts slows both alike
// while one call's tail in the browser seldom lands on the other kind; the counters are the
// medians of each and their ratio. An iteration is one block of each.
void BM_eval_beside_evaluate(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("chromium is missing");
  auto window = s.app->window(canvas::kCanvasLabel);
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, bare;
  auto timed = [](auto&& f, std::vector<double>& into) {
    const auto start = Clock::now();
    const bool ok = f();
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return ok;
  };
  constexpr int kBlock = 32;
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) {
      if (!timed([&] { return canvas_eval(s); }, ours)) return state.SkipWithError("eval failed");
    }
    for (int i = 0; i < kBlock; ++i) {
      if (!timed([&] { return devtools_evaluate(*window); }, bare))
        return state.SkipWithError("evaluation failed");
    }
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours), b = median(bare);
  state.counters["eval_us"] = a;
  state.counters["evaluate_us"] = b;
  state.counters["ratio"] = a / b;
}
BENCHMARK(BM_eval_beside_evaluate)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
