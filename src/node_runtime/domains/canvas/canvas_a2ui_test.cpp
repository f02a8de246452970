#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <regex>

#include "app/windows/framework_app_handle.hpp"
#include "node_runtime/avatar_link.hpp"
#include "node_runtime/domains/canvas/canvas_domain.hpp"
#include "platform/framework/app.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/domains/canvas/canvas_test_support.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::canvas {
namespace {

using nlohmann::json;
using pelto::test::eventually;
using namespace testing;

std::string this_host() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return sanitize_a2ui_token(buf);
}

class A2uiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link->set_sender([this](json params) -> pelto::async::Task<NodeResult<>> {
      std::lock_guard lock(mu);
      sent.push_back(std::move(params));
      if (fail_send) co_return std::unexpected(NodeError::web_socket("socket closed"));
      co_return NodeResult<>{};
    });
    WindowSpec spec;
    spec.label = kCanvasLabel;
    spec.url = "https://c/";
    ASSERT_TRUE(app->create_window(spec));
    put(rt, owner, "av");
  }

  std::vector<json> act(const json& payload, const std::shared_ptr<CanvasHandler>& who = nullptr) {
    {
      std::lock_guard lock(mu);
      sent.clear();
    }
    rt.block_on(a2ui_action(who ? who : canvas, payload.dump()));
    std::lock_guard lock(mu);
    return sent;
  }
  std::string message(const json& payload) {
    auto out = act(payload);
    if (out.size() != 1) return "<none>";
    return json::parse(out[0]["payloadJSON"].get<std::string>())["message"];
  }

  pelto::async::Runtime rt{2};
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  RecordingMainLoop main_loop{app};
  std::shared_ptr<AvatarLink> link = std::make_shared<AvatarLink>();
  Slot owner = make_slot();
  std::shared_ptr<CanvasHandler> canvas =
      make_canvas_handler({app, "av", owner, {}, {}, link, rt.executor()});
  std::mutex mu;
  std::vector<json> sent;
  bool fail_send = false;
};

TEST_F(A2uiTest, AUserActionBecomesTheAgentRequestAndThePageHearsItWentOut) {
  auto out = act(json::parse(R"({"userAction":{"name":"submit","surfaceId":"main",
      "sourceComponentId":"btn 1","context":{"a":1}}})"));
  ASSERT_EQ(out.size(), 1u);
  const std::string expected =
      R"({"deliver":false,"message":"CANVAS_A2UI action=submit session=main surface=main )"
      R"(component=btn_1 host=)" +
      this_host() +
      R"( instance=pelto-ai-studio ctx={\"a\":1} default=update_canvas","sessionKey":"main",)"
      R"("thinking":"low"})";
  EXPECT_EQ(out[0], (json{{"event", "agent.request"}, {"payloadJSON", expected}}));
  const auto status = app->scripts().back().second;
  EXPECT_NE(status.find("quillon:a2ui-action-status"), std::string::npos);
  EXPECT_NE(status.find("ok: true, error: \"\""), std::string::npos) << status;
  EXPECT_TRUE(std::regex_search(
      status,
      std::regex("id: \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"")))
      << status;
}

TEST_F(A2uiTest, ActionTable) {
  struct Case {
    json payload;
    std::string starts;  // "<none>" when nothing is sent
  };
  const std::vector<Case> cases = {
      {json(R"({"name":"a"})"), "CANVAS_A2UI action=a session=main surface=main component=- "},
      {json(json(R"({"name":"twice"})").dump()), "<none>"},  // unwrapped once only
      {json::parse(R"({"action":"go"})"), "CANVAS_A2UI action=go "},
      {json::parse(R"({"name":5,"action":"go"})"), "<none>"},
      {json::parse(R"({"userAction":{"name":"open file"}})"), "CANVAS_A2UI action=open_file "},
      {json::parse(R"({"name":"x","sourceComponentId":"\u00e9","surfaceId":"  "})"),
       "CANVAS_A2UI action=x session=main surface=main component=_ "},
      {json::parse(R"({"name":"   "})"), "<none>"},
      {json::parse(R"({"userAction":"submit"})"), "<none>"},
      {json::parse(R"({"name":"n","context":null})"), "CANVAS_A2UI action=n"},
      {json("not json"), "<none>"},
  };
  for (const auto& c : cases) {
    std::string m = message(c.payload);
    EXPECT_TRUE(m.starts_with(c.starts)) << c.payload.dump() << " -> " << m;
  }
  EXPECT_TRUE(message(json::parse(R"({"name":"n","context":null})"))
                  .ends_with(" ctx=null default=update_canvas"));
}

TEST_F(A2uiTest, OnlyTheOwnerActsAndTheStatusTellsTheTruth) {
  put(rt, owner, std::nullopt);
  EXPECT_TRUE(act(json::parse(R"({"name":"a"})")).empty());
  put(rt, owner, "other");
  EXPECT_TRUE(act(json::parse(R"({"name":"a"})")).empty());
  put(rt, owner, "av");

  const std::string id = "x\\\"\n\u2028y";
  ASSERT_EQ(act(json{{"name", "a"}, {"id", id}}).size(), 1u);
  EXPECT_NE(app->scripts().back().second.find("id: " + js_string_literal(id) + ", ok: true"),
            std::string::npos);

  fail_send = true;
  ASSERT_EQ(act(json::parse(R"({"name":"a","id":"i1"})")).size(), 1u);
  EXPECT_NE(app->scripts().back().second.find(
                R"(id: "i1", ok: false, error: "WebSocket error: socket closed")"),
            std::string::npos)
      << app->scripts().back().second;

  auto unconnected = make_canvas_handler(
      {app, "av", owner, {}, {}, std::make_shared<AvatarLink>(), rt.executor()});
  rt.block_on(a2ui_action(unconnected, R"({"name":"a","id":"i2"})"));
  EXPECT_NE(app->scripts().back().second.find(R"(id: "i2", ok: false)"), std::string::npos);
}

TEST(CanvasListenersTest,
     OnlyTheAvatarsOwnConnectionMovesTheAddressesAndTheListenersGoWithTheHandler) {
  pelto::async::Runtime rt{2};
  auto fw_app = std::make_shared<framework::App>(framework::AppConfig{});
  auto handle = std::make_shared<app::FrameworkAppHandle>(fw_app);
  auto link = std::make_shared<AvatarLink>();
  auto canvas = make_canvas_handler(
      {handle, "av", make_slot(), "http://configured/", {}, link, rt.executor()});
  EXPECT_EQ(peek(rt, canvas->canvas_host_url), "http://configured/");
  EXPECT_EQ(fw_app->listeners("canvas-a2ui-action"), 1u);
  EXPECT_EQ(link->url_listeners(), 3u);

  // A page cannot speak for the connection.
  fw_app->deliver_page_event("main", "node-runtime:canvas-content-url",
                             framework::Json{{"avatarId", "av"}, {"url", "http://page/"}});
  link->announce("node-runtime:canvas-content-url",
                 "http://gw/__quillon__/canvas/?platform=desktop");
  link->announce("node-runtime:canvas-host-url", "http://host/");
  ASSERT_TRUE(eventually([&] { return peek(rt, canvas->canvas_host_url) == "http://host/"; }));
  ASSERT_TRUE(eventually([&] {
    return peek(rt, canvas->canvas_content_url) == "http://gw/__quillon__/canvas/?platform=desktop";
  }));
  EXPECT_EQ(rt.block_on(resolve_canvas_url(canvas, std::nullopt)),
            "http://gw/__quillon__/canvas/?platform=desktop");

  // A busy slot delays an update; it does not lose it.
  {
    auto held = canvas->a2ui_host_url->try_lock();
    ASSERT_TRUE(held);
    link->announce("node-runtime:a2ui-host-url", "http://a2ui/");
  }
  EXPECT_TRUE(eventually([&] { return peek(rt, canvas->a2ui_host_url) == "http://a2ui/"; }));

  canvas.reset();
  EXPECT_TRUE(eventually([&] { return fw_app->listeners("canvas-a2ui-action") == 0; }));
  EXPECT_EQ(link->url_listeners(), 0u);
}

TEST(CanvasTestWindow, OpensAPlainWindowOrSaysWhy) {
  pelto::async::Runtime rt{2};
  auto app = std::make_shared<RecordingAppHandle>();
  RecordingMainLoop main_loop(app);
  EXPECT_EQ(rt.block_on(test_canvas_window(app, "https://t/")).value_or("?"),
            "Window created successfully");
  auto w = app->window(kCanvasLabel);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "Canvas (Test)");
  EXPECT_TRUE(w->spec.init_scripts.empty());
  EXPECT_TRUE(w->visible && w->focused);
  auto bad = rt.block_on(test_canvas_window(app, "http://a b/"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid URL: ")) << bad.error();
  app->fail_create("no browser");
  EXPECT_EQ(rt.block_on(test_canvas_window(app, "https://t/")).error(),
            "Failed to create window: no browser");
}

}  // namespace
}  // namespace pelto::node_runtime::canvas
