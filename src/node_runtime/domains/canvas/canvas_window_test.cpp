#include <gtest/gtest.h>

#include <mutex>

#include "app/windows/framework_app_handle.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/framework_test_support.hpp"
#include "platform/webview/chromium_engine.hpp"
#include "platform/webview/webview_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/node_runtime/domains/canvas/canvas_test_support.hpp"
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
  void TearDown() override {
    loop_.reset();
    app_->cleanup_before_exit();
  }

  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  framework::Json eval(std::string script) {
    auto w = app_->window(kCanvasLabel);
    if (!w) return "no window";
    auto r = eval_sync(*w, std::move(script));
    return r ? *r : framework::Json("error: " + r.error().message);
  }

  pelto::async::Runtime rt{2};
  pelto::test::HttpTestServer http_;
  std::shared_ptr<framework::App> app_ = std::make_shared<framework::App>(framework::AppConfig{});
  std::optional<framework::testing::AppLoop> loop_{std::in_place, *app_};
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

TEST_F(CanvasWindowTest, EvalAndSnapshotRoundTripsThroughTheRealPage) {
  http_.route("/plain", {200, "text/html; charset=utf-8",
                         "<body style='margin:0;background:#fff'>"
                         "<div style='position:absolute;left:100px;top:50px;width:200px;"
                         "height:100px;background:rgb(0,0,255)'></div></body>"});
  ASSERT_TRUE(call(rt, avatar_, "canvas.present", {{"url", http_.url("/plain")}}));
  ASSERT_TRUE(eventually([&] { return eval("document.readyState") == "complete"; }, 20s));
  struct Case {
    const char* source;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"return 1 + 1", R"({"ok":true,"payload":{"result":"2"}})"},
      {"1 + 1", R"({"ok":true,"payload":{"result":""}})"},
      {"", R"({"ok":true,"payload":{"result":""}})"},
      {"throw new Error('m')", "Browser bridge error: canvas.eval error: m"},
      {"return {a: 1}", R"({"ok":true,"payload":{"result":"[object Object]"}})"},
      {"return await Promise.resolve('ü')", R"({"ok":true,"payload":{"result":"ü"}})"},
      // Bytes that are not UTF-8 reach the page as U+FFFD.
      {"return 'a\xFF\xFE"
       "b'",
       "{\"ok\":true,\"payload\":{\"result\":\"a\uFFFD\uFFFDb\"}}"},
      {"return (", "Browser bridge error: canvas.eval error: "},
  };
  for (const auto& c : cases) {
    auto r = call(rt, avatar_, "canvas.eval", {{"javaScript", c.source}});
    EXPECT_TRUE((r ? r->dump() : r.error().display()).starts_with(c.answer)) << c.source;
  }
  avatar_.canvas->eval_timeout = 200ms;
  auto silent = call(rt, avatar_, "canvas.eval", {{"javaScript", "await new Promise(() => {})"}});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().display(), "Timeout: canvas.eval timed out after 10s");
  EXPECT_EQ(app_->listeners("canvas-eval-reply-"), 0u);

  // Without html2canvas the web view captures the real content.
  auto shot = call(rt, avatar_, "canvas.snapshot", {{"format", "png"}, {"maxWidth", 400}});
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_EQ((*shot)["format"], "png");
  pelto::test::TempDir dir;
  auto png = encoding::base64_decode((*shot)["base64"].get<std::string>());
  ASSERT_TRUE(png);
  dir.write("shot.png", *png);
  PELTO_REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0,
                     "python3-pil");
  // At half scale the block spans x 50..150 and y 25..75.
  const std::string check = "/usr/bin/python3 -c \"from PIL import Image; i = Image.open('" +
                            (dir / "shot.png").string() +
                            "').convert('RGB'); import sys; "
                            "sys.exit(0 if i.size == (400, 300) and i.getpixel((100, 50)) == "
                            "(0, 0, 255) and i.getpixel((20, 20)) == (255, 255, 255) else 1)\"";
  EXPECT_EQ(std::system(check.c_str()), 0);

  // A page with html2canvas draws itself at min(scroll width, maxWidth).
  eval(
      "window.html2canvas = async (el, o) => { const c = document.createElement('canvas');"
      " c.width = o.width; c.height = 7; window.h2cOptions = o; return c; }; true");
  auto drawn = call(rt, avatar_, "canvas.snapshot", {{"format", "png"}, {"maxWidth", 300}});
  ASSERT_TRUE(drawn) << drawn.error().display();
  auto bytes = encoding::base64_decode((*drawn)["base64"].get<std::string>());
  ASSERT_TRUE(bytes && bytes->size() > 24);
  EXPECT_EQ(
      static_cast<unsigned char>((*bytes)[18]) * 256 + static_cast<unsigned char>((*bytes)[19]),
      300);
  EXPECT_EQ(eval("window.h2cOptions.useCORS"), true);
}

TEST(CanvasWithoutBrowser, PresentingFailsNamingTheMissingBrowser) {
  pelto::test::TempDir empty;
  pelto::test::ScopedEnv path("PATH", empty.path().string());
  auto app = std::make_shared<framework::App>(framework::AppConfig{});
  app->set_web_engine(std::make_shared<webview::ChromiumEngine>());
  framework::testing::AppLoop loop(*app);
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
