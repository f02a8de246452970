#include <gtest/gtest.h>

#include <mutex>

#include "app/framework_app_handle.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "node_runtime/domains/canvas/canvas_test_support.hpp"
#include "platform/framework/app.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "platform/webview/webview_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::canvas {
namespace {

using nlohmann::json;
using pelto::test::eventually;
using pelto::webview::testing::eval_sync;
using namespace testing;
using namespace std::chrono_literals;

class CanvasWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(webview::testing::chromium_available(), "chromium");
    app_->set_web_engine(std::make_shared<webview::ChromiumEngine>());
    for (const char* name : {"canvas-a2ui-action", "node-runtime:send-node-event"}) {
      app_->listen(name, [this, name](const std::string& label, const framework::Json& payload) {
        std::lock_guard lock(mu_);
        events_.push_back({label + " " + name, json::parse(payload.dump())});
      });
    }
  }
  void TearDown() override { app_->cleanup_before_exit(); }

  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  framework::Json eval(std::string script) {
    auto w = app_->window(kCanvasLabel);
    if (!w) return "no window";
    auto r = eval_sync(*w, std::move(script));
    return r ? *r : framework::Json("error: " + r.error());
  }

  pelto::async::Runtime rt{2};
  pelto::test::HttpTestServer http_;
  std::shared_ptr<framework::App> app_ = std::make_shared<framework::App>(framework::AppConfig{});
  Avatar avatar_ = make_avatar(std::make_shared<app::FrameworkAppHandle>(app_), "av", make_slot());
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(CanvasWindowTest, TheBridgeTurnsPostedActionsIntoCanvasEventsAndNothingElse) {
  http_.route("/page", {200, "text/html",
                        "<script>window.bridgeAtLoad = typeof window.quillonCanvasA2UIAction;"
                        "</script><p>canvas</p>"});
  auto presented = call(rt, avatar_, "canvas.present", {{"url", http_.url("/page")}});
  ASSERT_TRUE(presented) << presented.error().display();
  EXPECT_EQ(*presented, (json{{"ok", true}, {"url", http_.url("/page")}}));
  ASSERT_TRUE(eventually([&] { return eval("window.bridgeAtLoad") == "object"; }, 20s));

  // Running the script again changes nothing: the page keeps its first bridge.
  EXPECT_EQ(eval("const first = window.quillonCanvasA2UIAction;" + bridge_script() +
                 "; window.quillonCanvasA2UIAction === first"),
            true);
  EXPECT_EQ(eval(R"(
    window.errors = [];
    console.error = (...a) => window.errors.push(a.map(String).join(' '));
    quillonCanvasA2UIAction.postMessage('{"userAction":{"name":"a"}}');
    quillonCanvasA2UIAction.postMessage({userAction: {name: "b"}});
    quillonCanvasA2UIAction.postMessage('{not json');
    window.__PELTO_IPC__.emit('node-runtime:send-node-event', {avatarId: 'av'});
    window.errors.length)"),
            1);
  EXPECT_TRUE(
      eval("window.errors[0]").get<std::string>().starts_with("[a2ui-bridge] postMessage error:"));
  ASSERT_TRUE(eventually([&] { return events().size() >= 2; }, 20s));
  // A round trip through the page after the posts: any event they caused has arrived.
  eval("1");
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "canvas canvas-a2ui-action");
  EXPECT_EQ(seen[0].second, json::parse(R"({"userAction":{"name":"a"}})"));
  EXPECT_EQ(seen[1].second, json::parse(R"({"userAction":{"name":"b"}})"));
}

TEST_F(CanvasWindowTest, NavigationLoadsExactlyTheAddressGiven) {
  // The query is encoded in the charset of the page that navigates.
  http_.route("/start", {200, "text/html; charset=utf-8", "<p>start</p>"});
  http_.route("/land", {200, "text/html; charset=utf-8", "<p>landed</p>"});
  ASSERT_TRUE(call(rt, avatar_, "canvas.navigate", {{"url", http_.url("/start")}}));
  ASSERT_TRUE(eventually([&] { return eval("location.pathname") == "/start"; }, 20s));

  const std::string address = http_.url("/land?q=it's\\back\u2028end\"x");
  auto r = call(rt, avatar_, "canvas.navigate", {{"url", address}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (json{{"ok", true}, {"url", address}}));
  ASSERT_TRUE(eventually([&] { return eval("location.pathname") == "/land"; }, 20s));
  // What the browser itself makes of the address, asked without our script in between.
  auto expected = eval("(u => u.pathname + u.search)(new URL(" + json(address).dump() + "))");
  const auto targets = http_.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), expected.get<std::string>());
  EXPECT_NE(targets.back().find("it%27s\\back%E2%80%A8end%22x"), std::string::npos)
      << targets.back();
}

TEST(CanvasWithoutBrowser, PresentingFailsNamingTheMissingBrowser) {
  pelto::test::TempDir empty;
  pelto::test::ScopedEnv path("PATH", empty.path().string());
  auto app = std::make_shared<framework::App>(framework::AppConfig{});
  app->set_web_engine(std::make_shared<webview::ChromiumEngine>());
  pelto::async::Runtime rt{2};
  auto avatar = make_avatar(std::make_shared<app::FrameworkAppHandle>(app), "av", make_slot());
  auto r = call(rt, avatar, "canvas.present");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().display().starts_with("Browser bridge error: Failed to create canvas window: "));
  EXPECT_NE(r.error().display().find("'chromium'"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace pelto::node_runtime::canvas
