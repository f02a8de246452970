#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "app/windows/framework_app_handle.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "node_runtime/lifecycle/disconnect.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/framework_test_support.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "platform/webview/webview_test_support.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/peers.hpp"

namespace pelto::node_runtime::canvas {
namespace {

using nlohmann::json;
using pelto::test::eventually;
using pelto::webview::testing::eval_sync;
using namespace std::chrono_literals;

TEST(CanvasEndToEnd, AnActionOnTheCanvasPageReachesTheGatewayAsANodeEvent) {
  PELTO_REQUIRE_PEER(webview::testing::chromium_available(), "chromium");
  pelto::async::Runtime rt{4};
  pelto::test::TempDir dir;
  auto app = std::make_shared<framework::App>(framework::AppConfig{});
  app->set_web_engine(std::make_shared<webview::ChromiumEngine>());
  std::optional<framework::testing::AppLoop> loop(std::in_place, *app);
  auto host = std::make_shared<NodeHost>();
  host->executor = rt.executor();
  host->data_dir = dir.path() / "data";
  host->events = std::make_shared<RecordingEventSink>();
  host->app = std::make_shared<app::FrameworkAppHandle>(app);
  host->timings = testing::fast_timings();
  host->node_list.first_delay = std::chrono::hours(1);
  auto runtime = NodeRuntime::create(host, DomainSet{canvas_domain()});

  pelto::test::WsServer gateway;
  ASSERT_TRUE(
      rt.block_on(configure_node_runtime(runtime, testing::test_config(gateway.url()), false)));
  auto peer = gateway.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));

  pelto::test::HttpTestServer http;
  http.route("/canvas", {200, "text/html; charset=utf-8", "<p>surface</p>"});
  auto presented =
      testing::invoke_over(*peer, "i1", "canvas.present", {{"url", http.url("/canvas")}});
  ASSERT_TRUE(presented);
  EXPECT_EQ((*presented)["ok"], true) << presented->dump();
  auto window = app->window(kCanvasLabel);
  ASSERT_TRUE(window);
  ASSERT_TRUE(eventually(
      [&] {
        auto r = eval_sync(
            *window, "document.readyState === 'complete' && !!window.quillonCanvasA2UIAction");
        return r && *r == true;
      },
      20s));
  ASSERT_TRUE(eval_sync(*window, R"(
    window.addEventListener('quillon:a2ui-action-status', (e) => { window.a2uiStatus = e.detail; });
    quillonCanvasA2UIAction.postMessage(JSON.stringify({userAction: {name: 'submit',
        surfaceId: 'main', sourceComponentId: 'btn 1', context: {a: 1}}}));
    true)"));

  std::optional<json> event;
  for (int i = 0; i < 50 && !event; ++i) {
    auto frame = peer->recv_json();
    if (!frame) break;
    if (frame->value("method", "") == "node.event") event = (*frame)["params"];
  }
  ASSERT_TRUE(event);
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  const std::string expected =
      R"({"deliver":false,"message":"CANVAS_A2UI action=submit session=main surface=main )"
      R"(component=btn_1 host=)" +
      sanitize_a2ui_token(name) +
      R"( instance=pelto-ai-studio ctx={\"a\":1} default=update_canvas","sessionKey":"main",)"
      R"("thinking":"low"})";
  EXPECT_EQ((*event)["event"], "agent.request");
  EXPECT_EQ((*event)["payloadJSON"], expected);

  ASSERT_TRUE(eventually(
      [&] {
        auto r = eval_sync(
            *window, "window.a2uiStatus && window.a2uiStatus.ok === true && window.a2uiStatus.id");
        return r && r->is_string() && r->get<std::string>().size() == 36;
      },
      20s));

  rt.block_on(disconnect_runtime(runtime));
  loop.reset();
  app->cleanup_before_exit();
}

}  // namespace
}  // namespace pelto::node_runtime::canvas
