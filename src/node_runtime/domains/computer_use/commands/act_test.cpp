// cu_act over a live simulated desktop whose application is a real child process, with the
// framework's main thread played by a loop of its own: the validation texts, the fallback from a
// refused semantic press to a click in screen points, a bare scroll, keys on the main thread and
// the three ways keyboard work can fail to come back.

#include "node_runtime/domains/computer_use/commands/act.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "tendril/core/commands/commands.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Type = desktop::InputEvent::Type;

// The params read and checked as the table's row reads them, then acted on.
pelto::async::Task<NodeResult<json>> act_on(std::shared_ptr<CuDomain> domain, const json& params,
                                            CuTargets approved) {
  auto action = read_act_request(MethodParams(params));
  if (!action) co_return std::unexpected(action.error());
  auto acting = cu_act(std::move(domain), std::move(*action), std::move(approved));
  co_return co_await std::move(acting);
}

json act_scene() {
  return {
      {"displays", {{{"id", 1}, {"bounds", {0, 0, 400, 250}}, {"scale", 2}}}},
      {"applications",
       {{{"name", "Form"},
         {"windows",
          {{{"number", 3},
            {"title", "Form"},
            {"bounds", {0, 0, 400, 220}},
            {"tree",
             {{"attributes", {{"AXMinimized", false}}},
              {"children",
               {{{"key", "ok"},
                 {"role", "AXButton"},
                 {"title", "Go"},
                 {"frame", {80, 40, 40, 20}},
                 {"actions", {"AXPress"}}},
                {{"key", "status"},
                 {"role", "AXStaticText"},
                 {"value", "Waiting"},
                 {"frame", {200, 40, 100, 20}}},
                {{"key", "note"},
                 {"role", "AXTextField"},
                 {"title", "Note"},
                 {"value", ""},
                 {"settable", {"AXValue", "AXFocused"}},
                 {"attributes", {{"AXFocused", true}}},
                 {"frame", {80, 120, 200, 20}}}}}}}}}},
         {"behaviours",
          {{{"element", "ok"},
            {"action", "AXPress"},
            {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Pressed"}}}}}}},
        {{"name", "Other"},
         {"windows",
          {{{"number", 5},
            {"title", "Other"},
            {"bounds", {0, 225, 400, 25}},
            {"tree",
             {{"attributes", {{"AXMinimized", false}}},
              {"children",
               {{{"key", "memo"},
                 {"role", "AXTextField"},
                 {"title", "Memo"},
                 {"value", ""},
                 {"settable", {"AXValue", "AXFocused"}},
                 {"actions", {"AXPress"}},
                 {"frame", {10, 228, 200, 18}}}}}}}}}},
         {"behaviours",
          {{{"element", "memo"},
            {"action", "AXPress"},
            {"set", {{"element", "memo"}, {"attribute", "AXFocused"}, {"value", true}}}}}}}}},
      {"frontmost", "Form"}};
}

struct Actor {
  Actor() {
    desktop = live.start(act_scene());
    domain->app = app;
  }
  CuTargets only(std::string_view name) {
    return CuTargets{{CuTarget{desktop->pid_of(name), std::string(name), std::nullopt}}, true};
  }
  NodeResult<json> act(json params, std::optional<CuTargets> approved = std::nullopt) {
    return runtime.block_on(act_on(domain, params, approved ? *approved : only("Form")));
  }

  testing::Permitted permitted{true};
  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<CuDomain> domain = testing::recognising_domain();
  pelto::async::Runtime runtime{2};
};

json at(double x, double y) { return {{"screen", {{"x", x}, {"y", y}}}}; }

TEST(CuAct, RefusesBadRequestsWithTheirTextsBeforeAnyInput) {
  Actor a;
  RecordingMainLoop main(a.app);
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Missing 'act' parameter"},
      {{{"act", "type"}}, "Missing 'text' parameter"},
      {{{"act", "focus"}}, "unsupported act 'focus'"},
      {{{"act", "wave"}}, "unsupported act 'wave'"},
      {{{"act", "type"}, {"text", ""}}, "'text' parameter must not be empty"},
      {{{"act", "hotkey"}}, "Missing 'keys' array parameter"},
      {{{"act", "hotkey"}, {"keys", {"cmd"}}}, "hotkey requires 2-3 keys"},
      {{{"act", "hotkey"}, {"keys", {"cmd", 1}}}, "keys[1] must be a string, got 1"},
      {{{"act", "scroll"}}, "scroll requires an element or observation-bound coordinates"},
      {{{"act", "scroll"}, {"coordinates", at(-1, 3)}},
       "scroll requires an element or observation-bound coordinates"},
      {{{"act", "drag"}}, "drag requires start coordinates"},
      {{{"act", "drag"}, {"coordinates", at(10, 10)}}, "drag requires end coordinates"},
      {{{"act", "click"}, {"coordinates", {{"screen", {{"x", 10}, {"y", "2"}}}}}},
       "act click requires semantic element or observation-bound coordinates"},
      {{{"act", "click"}, {"elementPath", "@nope"}},
       "act click requires semantic element or observation-bound coordinates"},
  };
  for (const auto& [params, text] : cases) {
    auto r = a.act(params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error(), NodeError::validation_failed(text))
        << params << ": " << r.error().display();
  }
  EXPECT_TRUE(a.desktop->events().empty());
}

TEST(CuAct, ARefusedSemanticPressFallsBackToAClickInScreenPoints) {
  Actor a;
  RecordingMainLoop main(a.app);
  auto r = a.act({{"act", "click"},
                  {"elementPath", "@nope"},
                  {"coordinates", at(200, 100)},
                  {"captureAfterAct", false}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->at("path"), "coordinate-fallback");
  EXPECT_EQ(r->at("x"), 100);
  EXPECT_EQ(r->at("y"), 50);
  ASSERT_TRUE(r->at("semanticError").is_string()) << *r;
  EXPECT_NE(r->at("semanticError").get<std::string>().find("NOT_ACTIONABLE"), std::string::npos)
      << *r;
  EXPECT_FALSE(r->contains("screenshot"));
  EXPECT_EQ(a.desktop->attribute("status", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("Pressed")));
}

TEST(CuAct, AClickWhereAnotherApplicationsWindowLiesIsRefusedUnsent) {
  Actor a;
  RecordingMainLoop main(a.app);
  // (100, 235) in points lies on Other's strip; only Form was approved.
  auto r = a.act({{"act", "click"}, {"coordinates", at(200, 470)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::execution_failed(std::string(kNotApprovedTarget)));
  EXPECT_TRUE(a.desktop->events().empty());
}

TEST(CuAct, ABareScrollScrollsDownByThree) {
  Actor a;
  RecordingMainLoop main(a.app);
  auto r = a.act({{"act", "scroll"}, {"coordinates", at(200, 100)}, {"captureAfterAct", false}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (json{{"success", true}, {"path", "coordinate-fallback"}}));
  const auto e = a.desktop->events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].location, (desktop::AxPoint{100, 50}));
  EXPECT_EQ(e[1].type, Type::ScrollWheel);
  EXPECT_EQ(e[1].wheel_dy, -3);
}

TEST(CuAct, KeysGoOutOnTheMainThreadOnlyToTheApprovedApplication) {
  Actor a;
  RecordingMainLoop main(a.app);
  auto r = a.act({{"act", "key"}, {"text", " Page_Up "}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->at("path"), "semantic");
  // Like every synthetic step, a key is followed by the screen it left.
  EXPECT_TRUE(r->contains("screenshot")) << r->dump().substr(0, 300);
  const auto e = a.desktop->events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.front().key_code, 116);
  auto quiet = a.act({{"act", "hotkey"}, {"keys", {"cmd", "a"}}, {"captureAfterAct", false}});
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_FALSE(quiet->contains("screenshot"));
  EXPECT_FALSE(quiet->contains("captureError"));
  const auto pressed = a.desktop->events().size();
  // The frontmost application is not the approved one: nothing is pressed.
  auto other = a.act({{"act", "hotkey"}, {"keys", {"cmd", "a"}}}, a.only("Other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), NodeError::execution_failed(std::string(kNotApprovedTarget)));
  EXPECT_EQ(a.desktop->events().size(), pressed);
}

TEST(CuAct, TypingWithoutATargetPastesIntoTheFocusedField) {
  Actor a;
  RecordingMainLoop main(a.app);
  pelto::log::Capture log;
  auto r = a.act({{"act", "type"}, {"text", "hello"}, {"captureAfterAct", false}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r,
            (json{{"success", true}, {"path", "coordinate-fallback"}, {"semanticError", nullptr}}));
  EXPECT_EQ(a.desktop->attribute("note", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("hello")));
  EXPECT_TRUE(
      log.contains("[cu-timing] act='type' synthetic path but NO target pid/bundle to "
                   "activate (foreground app may be wrong)"));
  // With coordinates the field is clicked first, without a screenshot of that click.
  const auto before = a.desktop->events().size();
  auto clicked = a.act({{"act", "type"}, {"text", "!"}, {"coordinates", at(360, 260)}});
  ASSERT_TRUE(clicked) << clicked.error().display();
  const auto e = a.desktop->events();
  ASSERT_GT(e.size(), before + 3);
  EXPECT_EQ(e[before].type, Type::MouseMoved);
  EXPECT_EQ(e[before].location, (desktop::AxPoint{180, 130}));
  EXPECT_EQ(e[before + 2].type, Type::LeftMouseUp);
  EXPECT_EQ(e[before + 3].type, Type::KeyDown);
  EXPECT_EQ(a.desktop->attribute("note", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("hello!")));
  EXPECT_TRUE(clicked->contains("screenshot")) << *clicked;
}

// Approved as the gate approves a text named for Form but aimed at Other's field: both
// applications, with Other found at the point.
TEST(CuAct, TypingAfterAClickGoesOnlyToTheApplicationTheClickReached) {
  Actor a;
  RecordingMainLoop main(a.app);
  CuTargets both = a.only("Form");
  both.apps.push_back(a.only("Other").apps[0]);
  both.at_point = a.desktop->pid_of("Other");
  auto typed = a.act({{"act", "type"},
                      {"text", "INJECTED"},
                      {"app", "Form"},
                      {"coordinates", at(40, 474)},
                      {"captureAfterAct", false}},
                     both);
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(a.desktop->attribute("memo", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("INJECTED")));
  EXPECT_EQ(a.desktop->attribute("note", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("")));
  // Whatever is in front when the click's application is not gets nothing.
  a.desktop->set_frontmost(a.desktop->pid_of("Form"));
  const auto sent = a.desktop->events().size();
  auto elsewhere = gui_type_task("more", both, a.desktop->pid_of("Other"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), NodeError::execution_failed(std::string(kClickedNotInFront)));
  EXPECT_EQ(a.desktop->events().size(), sent);
  EXPECT_EQ(a.desktop->attribute("note", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("")));
  // A point where the gate found another application than lies there now is not clicked.
  both.at_point = a.desktop->pid_of("Form");
  auto moved = a.act({{"act", "click"}, {"coordinates", at(40, 474)}}, both);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), NodeError::execution_failed(std::string(kNotApprovedTarget)));
  EXPECT_EQ(a.desktop->events().size(), sent);
}

TEST(CuAct, AnElementPathIsActedOnSemanticallyWithoutAScreenshot) {
  tendril::macos::CommandHome home;
  tendril::macos::Fixture f(tendril::macos::scene_of(act_scene()));
  testing::Permitted permitted{true};
  auto engine = accessibility_engine();
  ASSERT_TRUE(engine) << engine.error().message();
  auto shot = tendril::take_snapshot(**engine, tendril::SnapshotRequest{{}, {"Form", {}}});
  ASSERT_TRUE(shot) << shot.error().message;
  std::map<std::string, std::string> refs;
  for (const auto& n : shot->tree.children) {
    if (n.ref_id && n.name) refs[*n.name] = *n.ref_id;
  }
  ASSERT_TRUE(refs.contains("Go") && refs.contains("Note"));
  auto domain = std::make_shared<CuDomain>();
  pelto::async::Runtime runtime{2};
  auto r = runtime.block_on(
      act_on(domain, json{{"act", "click"}, {"elementPath", refs["Go"]}}, CuTargets{}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->at("path"), "semantic");
  EXPECT_EQ(r->at("elementPath"), refs["Go"]);
  EXPECT_EQ(r->at("semantic").at("action"), "press");
  EXPECT_FALSE(r->contains("screenshot"));
  EXPECT_EQ(f.desktop->attribute("status", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("Pressed")));
  auto set = runtime.block_on(
      act_on(domain, json{{"act", "set_value"}, {"elementPath", refs["Note"]}, {"text", "a b"}},
             CuTargets{}));
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->at("verification"),
            (json{{"passed", true}, {"kind", "setValue"}, {"expected", "a b"}, {"actual", "a b"}}));
  // Nothing synthetic went out.
  EXPECT_TRUE(f.desktop->events().empty());
}

TEST(KeyboardOnMain, ARefusedPostALostAnswerAndALateOneEachSaySo) {
  Actor a;
  a.app->fail_main("the event loop has ended");
  auto refused = a.act({{"act", "key"}, {"text", "a"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NodeError::execution_failed(
                                 "Could not schedule keyboard input: the event loop has ended"));
  a.app->fail_main(std::nullopt);

  RecordingMainLoop main(a.app);
  auto lost = a.runtime.block_on(keyboard_on_main(a.domain, [](KeyboardWaiter::Sender) {}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(),
            NodeError::execution_failed(
                "DELIVERY_UNCERTAIN: keyboard result unavailable; observe before another action"));

  auto clock = std::make_shared<pelto::test::ManualClock>();
  a.domain->clock = clock;
  std::promise<void> release;
  auto held = release.get_future().share();
  auto late = std::async(std::launch::async, [&] {
    return a.runtime.block_on(keyboard_on_main(a.domain, [held](KeyboardWaiter::Sender s) {
      held.wait();
      s.send(json());
    }));
  });
  ASSERT_TRUE(pelto::test::eventually([&] { return clock->sleeping_for(10s); }));
  clock->advance(10s);
  auto r = late.get();
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::execution_failed(
                           "DELIVERY_UNCERTAIN: keyboard input did not finish within 10s; observe "
                           "before another action"));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
