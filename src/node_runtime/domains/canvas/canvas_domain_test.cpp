#include "node_runtime/domains/canvas/canvas_domain.hpp"

#include <gtest/gtest.h>

#include "node_runtime/config/node_config.hpp"
#include "tests/support/node_runtime/domains/canvas/canvas_test_support.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::canvas {
namespace {

using nlohmann::json;
using namespace testing;

class CanvasDomainTest : public ::testing::Test {
 protected:
  pelto::async::Runtime rt{2};
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::optional<RecordingMainLoop> main_loop{std::in_place, app};
  Slot owner = make_slot();
  Avatar avatar = make_avatar(app, "av-1", owner);

  // A fresh application (and its main thread) for one case.
  void fresh_app() {
    main_loop.reset();
    app = std::make_shared<RecordingAppHandle>();
    main_loop.emplace(app);
    avatar = make_avatar(app, "av-1", owner);
  }

  CommandResult run(std::string command, json params = json::object()) {
    return call(rt, avatar, std::move(command), std::move(params));
  }
};

TEST_F(CanvasDomainTest, PresentResolvesTheAddressAndPlacesTheNewWindow) {
  struct Case {
    const char* name;
    json params;
    std::optional<std::string> content, host;
    std::string url;
    double width, height;
  };
  const std::vector<Case> cases = {
      {"nothing known", json::object(), {}, {}, "about:blank", 800, 600},
      {"content wins", json::object(), "https://c/x", "http://h", "https://c/x", 800, 600},
      {"host slashes",
       json::object(),
       {},
       "http://h//",
       "http://h/__quillon__/canvas/?platform=desktop",
       800,
       600},
      {"blank url",
       {{"url", "   "}},
       {},
       "http://h",
       "http://h/__quillon__/canvas/?platform=desktop",
       800,
       600},
      {"local path", {{"url", "index.html"}}, "https://c/", {}, "https://c/", 800, 600},
      {"explicit", {{"url", " https://e/p "}}, "https://c/", {}, "https://e/p", 800, 600},
      {"partial placement",
       {{"placement", {{"x", 10}, {"width", 500}}}},
       {},
       {},
       "about:blank",
       500,
       600},
      {"placement not object", {{"placement", 5}}, {}, {}, "about:blank", 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_app();
    put(rt, avatar.canvas->canvas_content_url, c.content);
    put(rt, avatar.canvas->canvas_host_url, c.host);
    auto r = run("canvas.present", c.params);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (json{{"ok", true}, {"url", c.url}}));
    auto w = app->window(kCanvasLabel);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.url, c.url);
    EXPECT_EQ(w->spec.width, c.width);
    EXPECT_EQ(w->spec.height, c.height);
    EXPECT_FALSE(w->spec.x);  // centred: a position needs both x and y
    EXPECT_EQ(w->centred, 1);
    EXPECT_TRUE(w->visible && w->focused);
    EXPECT_EQ(w->spec.title, "Canvas");
    ASSERT_EQ(w->spec.init_scripts.size(), 1u);
    EXPECT_EQ(w->spec.init_scripts[0], bridge_script());
  }
}

TEST_F(CanvasDomainTest, PresentOnAnOpenWindowShowsOrNavigatesItAndHideOnlyHides) {
  EXPECT_EQ(*run("canvas.hide"), (json{{"ok", true}}));
  ASSERT_TRUE(run("canvas.present", {{"placement", {{"x", 1}, {"y", 2}}}}));
  EXPECT_EQ(app->window(kCanvasLabel)->spec.x, 1);
  EXPECT_EQ(*run("canvas.hide"), (json{{"ok", true}}));
  ASSERT_TRUE(app->window(kCanvasLabel));
  EXPECT_FALSE(app->window(kCanvasLabel)->visible);

  EXPECT_EQ(*run("canvas.present"), (json{{"ok", true}}));
  EXPECT_TRUE(app->window(kCanvasLabel)->visible);
  EXPECT_TRUE(app->scripts().empty());
  EXPECT_EQ(app->creations(), 1);

  EXPECT_EQ(*run("canvas.present", {{"url", "https://x/"}}), (json{{"ok", true}}));
  ASSERT_EQ(app->scripts().size(), 1u);
  EXPECT_EQ(app->scripts()[0].second, R"(window.location.href = "https://x/";)");

  EXPECT_EQ(*run("canvas.navigate", {{"url", "https://y/'\\\"\u2028z"}}),
            (json{{"ok", true}, {"url", "https://y/'\\\"\u2028z"}}));
  EXPECT_EQ(app->scripts()[1].second, R"(window.location.href = "https://y/'\\\"\u2028z";)");

  app->fail_eval("page gone");
  auto refused = run("canvas.navigate", {{"url", "https://z/"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Browser bridge error: Failed to navigate canvas: page gone");
  EXPECT_EQ(app->creations(), 1);
}

TEST_F(CanvasDomainTest, FailuresAndTheOwnerClaim) {
  auto missing = run("canvas.navigate", {{"url", 42}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Validation failed: Missing 'url' parameter");
  EXPECT_EQ(peek(rt, owner), "av-1");

  put(rt, owner, std::nullopt);
  auto unknown = run("canvas.x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Command not found: canvas.x");
  EXPECT_TRUE(run("canvas.hide"));
  EXPECT_FALSE(peek(rt, owner));

  auto bad = run("canvas.navigate", {{"url", "http://a b/"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("Validation failed: Invalid URL 'http://a b/': "))
      << bad.error().display();
  EXPECT_FALSE(app->window(kCanvasLabel));

  app->fail_create("no browser");
  auto failed = run("canvas.present");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Browser bridge error: Failed to create canvas window: no browser");

  // Every avatar's handler shares the slot; the latest presenter holds it.
  app->fail_create(std::nullopt);
  Avatar other = make_avatar(app, "av-2", owner);
  ASSERT_TRUE(call(rt, other, "canvas.present"));
  EXPECT_EQ(peek(rt, owner), "av-2");
  avatar.canvas->eval_timeout = std::chrono::milliseconds(10);
  EXPECT_FALSE(run("canvas.eval", {{"javaScript", "1"}}));
  EXPECT_EQ(peek(rt, owner), "av-1");
}

TEST_F(CanvasDomainTest, CreatingOverAnOpenWindowClosesItFirst) {
  ASSERT_TRUE(run("canvas.present"));
  auto made = rt.block_on(create_canvas_window(avatar.canvas, "https://n/", Placement{}));
  ASSERT_TRUE(made);
  EXPECT_EQ(app->closes(), 1);
  EXPECT_EQ(app->window(kCanvasLabel)->spec.url, "https://n/");
}

// What each configuration lends: the owner slot the domain retained, shared by every avatar
// until the domain retains afresh (after every connection stopped), and the addresses of the
// configuration itself.
TEST_F(CanvasDomainTest, TheOwnerSlotIsRetainedAndTheAddressesComeFromTheConfiguration) {
  auto factory = canvas_domain();
  auto retained = rt.block_on(factory->retain(DomainLoan{}));
  auto handler_of = [&](std::string avatar_id, std::shared_ptr<RetainedState> kept) {
    DomainLoan loan;
    loan.app = app;
    loan.avatar_id = std::move(avatar_id);
    loan.retained = std::move(kept);
    auto config = std::make_shared<NodeConfig>();
    config->canvas_host_url = "http://configured/";
    loan.config = std::move(config);
    auto table = std::dynamic_pointer_cast<TableHandler<CanvasHandler>>(factory->build(loan));
    return table ? table->domain() : nullptr;
  };
  auto a = handler_of("A", retained);
  auto b = handler_of("B", retained);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->canvas_owner, b->canvas_owner);
  put(rt, a->canvas_owner, "A");
  EXPECT_EQ(peek(rt, a->canvas_host_url), "http://configured/");
  auto after_stop = handler_of("A", rt.block_on(factory->retain(DomainLoan{})));
  ASSERT_TRUE(after_stop);
  EXPECT_NE(after_stop->canvas_owner, a->canvas_owner);
  EXPECT_FALSE(peek(rt, after_stop->canvas_owner));
}

}  // namespace
}  // namespace pelto::node_runtime::canvas
