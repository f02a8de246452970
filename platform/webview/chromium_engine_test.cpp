#include "platform/webview/chromium_engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>

#include "common/encoding/encoding.hpp"
#include "platform/framework/app.hpp"
#include "platform/webview/webview_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/process_mentions.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::webview {
namespace {

namespace fs = std::filesystem;
using framework::App;
using framework::Json;
using framework::WindowConfig;
using test::eventually;
using testing::eval_sync;

using test::process_mentions;

class ChromiumEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(testing::chromium_available(), "chromium");
    engine_ = std::make_shared<ChromiumEngine>();
    app_ = std::make_unique<App>(framework::AppConfig{});
    app_->set_web_engine(engine_);
  }
  void TearDown() override {
    if (app_) app_->cleanup_before_exit();
    app_.reset();
    engine_.reset();
  }

  std::shared_ptr<framework::Window> open(std::string label, std::string url,
                                          std::vector<std::string> init = {},
                                          std::vector<std::string> events = {}) {
    WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    config.init_scripts = std::move(init);
    config.page_events = std::move(events);
    auto w = app_->create_window(std::move(config));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : nullptr;
  }

  test::HttpTestServer http_;
  std::shared_ptr<ChromiumEngine> engine_;
  std::unique_ptr<App> app_;
};

TEST_F(ChromiumEngineTest, InitScriptsRunFirstInTheTopFrameAndThePageSpeaksThroughIpc) {
  http_.route("/main", {200, "text/html",
                        "<script>window.pageSawInit = window.initRuns;</script>"
                        "<iframe src='/child'></iframe>"
                        "<script>window.__PELTO_IPC__.emit('allowed', {from: 'main'});"
                        "window.__PELTO_IPC__.emit('blocked', {});"
                        "window.__PELTO_IPC__.invoke('emit', {event: 'pre-x', payload: 3});"
                        "</script>"});
  http_.route("/child", {200, "text/html",
                         "<script>parent.childSaw = [window.initRuns === undefined,"
                         " typeof window.__PELTO_IPC__];"
                         "if (window.__peltoIpc) window.__peltoIpc(JSON.stringify("
                         "{cmd: 'emit', args: {event: 'allowed', payload: 'forged'}}));"
                         "</script>"});
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> seen;
  for (const char* name : {"allowed", "blocked", "pre-x"}) {
    app_->listen(name, [&, name](const std::string& label, const Json& payload) {
      std::lock_guard lock(mu);
      seen.push_back({label + ":" + name, payload});
    });
  }
  auto w = open("page", http_.url("/main"), {"window.initRuns = (window.initRuns || 0) + 1;"},
                {"allowed", "pre-*"});
  ASSERT_TRUE(w);
  ASSERT_TRUE(eventually(
      [&] {
        auto r = eval_sync(*w, "window.childSaw !== undefined");
        return r && *r == true;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(*eval_sync(*w, "window.pageSawInit"), 1);
  EXPECT_EQ(*eval_sync(*w, "window.childSaw"), Json::parse(R"([true, "undefined"])"));
  EXPECT_EQ(*eval_sync(*w, "document.documentElement.clientWidth"), 800);
  EXPECT_EQ(*eval_sync(*w, "window.innerHeight"), 600);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "page:allowed");
    EXPECT_EQ(seen[0].second, Json::parse(R"({"from":"main"})"));
    EXPECT_EQ(seen[1].first, "page:pre-x");
    EXPECT_EQ(seen[1].second, 3);
  }

  // A later load gets the scripts again, and the window's address follows it.
  const std::string second = http_.url("/main?again#frag");
  ASSERT_TRUE(w->navigate(second));
  ASSERT_TRUE(eventually([&] { return w->url() == second; }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually(
      [&] {
        auto r = eval_sync(*w, "window.pageSawInit");
        return r && *r == 1;
      },
      std::chrono::seconds(20)));

  auto thrown = eval_sync(*w, "throw new Error('boom')");
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
  EXPECT_EQ(*eval_sync(*w, "Promise.resolve(41).then(x => x + 1)"), 42);
  EXPECT_EQ(*eval_sync(*w, "undefined"), nullptr);

  ASSERT_TRUE(w->close());
  auto after = eval_sync(*w, "1");
  EXPECT_FALSE(after);
}

TEST_F(ChromiumEngineTest, FunctionCallsRunInTheDocumentTheTopFrameHoldsNow) {
  http_.route("/a", {200, "text/html", "<script>window.doc = 'a';</script>"});
  http_.route("/b", {200, "text/html", "<script>window.doc = 'b';</script>"});
  auto w = open("calls", http_.url("/a"));
  ASSERT_TRUE(w);
  auto call = [&](std::string declaration, std::vector<Json> args) {
    std::promise<framework::Result<Json>> promise;
    w->call_function(std::move(declaration), std::move(args),
                     [&](framework::Result<Json> r) { promise.set_value(std::move(r)); });
    return promise.get_future().get();
  };
  const std::string echo = "function (x, y) { return [window.doc, x, y]; }";
  const Json text = "quote \" backslash \\ line \u2028 \u00fc";
  const Json record = Json::parse(R"({"k":[1,null]})");
  for (const char* doc : {"a", "b"}) {
    if (doc == std::string("b")) {
      ASSERT_TRUE(w->navigate(http_.url("/b")));
    }
    ASSERT_TRUE(eventually(
        [&] {
          auto r = call(echo, {text, record});
          return r && (*r)[0] == doc;
        },
        std::chrono::seconds(20)))
        << doc;
    EXPECT_EQ(*call(echo, {text, record}), Json::array({doc, text, record}));
  }
  EXPECT_EQ(*call("async function () { return 6 * 7; }", {}), 42);
  auto thrown = call("function () { throw new Error('boom'); }", {});
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
  ASSERT_TRUE(w->close());
  EXPECT_FALSE(call(echo, {}));
}

TEST_F(ChromiumEngineTest, ScreenshotsAreScaledToTheRequestedWidth) {
  http_.route("/red", {200, "text/html", "<body style='margin:0;background:#f00'></body>"});
  auto w = open("shot", http_.url("/red"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(eventually(
      [&] {
        auto r = eval_sync(*w, "document.readyState === 'complete' && location.pathname");
        return r && *r == "/red";
      },
      std::chrono::seconds(20)));
  for (auto [format, width] : {std::pair{"png", 400.0}, std::pair{"jpeg", 200.0}}) {
    std::promise<framework::Result<std::string>> promise;
    w->screenshot({format, 50, width},
                  [&](framework::Result<std::string> r) { promise.set_value(std::move(r)); });
    auto shot = promise.get_future().get();
    ASSERT_TRUE(shot) << shot.error();
    auto bytes = encoding::base64_decode(*shot);
    ASSERT_TRUE(bytes);
    if (std::string_view(format) == "png") {
      ASSERT_GT(bytes->size(), 24u);
      EXPECT_EQ(bytes->substr(1, 3), "PNG");
      auto be32 = [&](std::size_t at) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[at + i]); };
        return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
      };
      EXPECT_EQ(be32(16), 400);
      EXPECT_EQ(be32(20), 300);
    } else {
      EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
    }
  }
}

TEST_F(ChromiumEngineTest, AKilledBrowserFailsItsPagesAndTheNextWindowGetsAFreshOne) {
  auto first = open("one", "about:blank");
  ASSERT_TRUE(first);
  EXPECT_EQ(*eval_sync(*first, "1 + 1"), 2);
  auto pid = engine_->browser_pid();
  ASSERT_TRUE(pid);
  ::kill(-*pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !eval_sync(*first, "1"); }, std::chrono::seconds(20)));

  auto second = open("two", "about:blank");
  ASSERT_TRUE(second);
  EXPECT_EQ(*eval_sync(*second, "2 + 2"), 4);
  EXPECT_NE(engine_->browser_pid(), pid);
}

TEST_F(ChromiumEngineTest, NothingOfTheBrowserOutlivesTheEngine) {
  auto w = open("one", "about:blank");
  ASSERT_TRUE(w);
  auto dir = engine_->browser_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir));
  EXPECT_TRUE(process_mentions(dir->string()));
  // Leaving the application ends the browser even when nothing is destroyed afterwards.
  app_->cleanup_before_exit();
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_TRUE(eventually([&] { return !process_mentions(dir->string()); }));
}

TEST(ChromiumEngineWithoutBrowser, AnExternalWindowFailsNamingTheBrowserAndAppPagesStillOpen) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  App app(framework::AppConfig{});
  app.set_web_engine(std::make_shared<ChromiumEngine>());
  WindowConfig canvas;
  canvas.label = "canvas";
  canvas.url = "https://example.invalid/";
  auto failed = app.create_window(canvas);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("chromium"), std::string::npos) << failed.error().message;
  EXPECT_EQ(app.window("canvas"), nullptr);
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  EXPECT_TRUE(app.create_window(main));
}

}  // namespace
}  // namespace pelto::webview
