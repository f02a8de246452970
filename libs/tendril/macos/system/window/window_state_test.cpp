#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// Notes' window 7 on the main display, with the window fields merged in; a second display to
// the right whose visible frame leaves out a menu bar and a Dock.
json geometry_scene(const json& window = json::object()) {
  json w = {{"number", 7},
            {"title", "Untitled"},
            {"bounds", {100, 80, 600, 400}},
            {"tree", {{"key", "win"}, {"attributes", {{"AXMinimized", false}}}}}};
  w.merge_patch(window);
  return json{
      {"displays",
       {{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"main", true}},
        {{"id", 2}, {"bounds", {1440, 0, 1920, 1080}}}}},
      {"screens",
       {{{"number", 1}, {"frame", {0, 0, 1440, 900}}, {"visible_frame", {0, 0, 1440, 875}}},
        {{"number", 2},
         {"frame", {1440, -180, 1920, 1080}},
         {"visible_frame", {1440, -100, 1920, 975}}}}},
      {"applications", {{{"name", "Notes"}, {"frontmost", true}, {"windows", json::array({w})}}}}};
}

// The window operations on the test clock, so a poll to the deadline passes at once.
struct StateFixture : Fixture {
  explicit StateFixture(const json& doc) : Fixture(scene_of(doc)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};

  AdapterResult<OperationReport> apply(const WindowOperation& op, std::uint64_t ms = 1000) {
    return adapter.window_state(window(), op, deadline_after_ms(ms).value());
  }
  dt::AxSize size() { return std::get<dt::AxSize>(desktop->attribute("win", "AXSize")->v); }
  dt::AxPoint position() {
    return std::get<dt::AxPoint>(desktop->attribute("win", "AXPosition")->v);
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& c : desktop->calls()) {
      if (c.call == "set") out.push_back(c.name);
    }
    return out;
  }
};

TEST(MacosWindowState, AResizeOrMoveIsProvenWithinTwoPoints) {
  // The window settles half a point off each way: within the tolerance.
  json close = geometry_scene();
  close["applications"][0]["behaviours"] = json::parse(R"([{"element": "win",
      "action": "set:AXSize",
      "set": {"element": "win", "attribute": "AXSize", "value": {"size": [801.5, 598.5]}}}])");
  StateFixture f(close);
  auto resized = f.apply(WindowResize{800, 600});
  ASSERT_TRUE(resized) << resized.error().message;
  const json report = serialize_operation_report(*resized);
  EXPECT_EQ(report["action"], "resize-window");
  EXPECT_EQ(report["disposition"]["delivery"], "delivered_verified");
  EXPECT_EQ(report["details"], json::parse(R"({"tolerance": 2.0, "units": "points",
                            "verification_scope": "window_size"})"));
  ASSERT_TRUE(resized->target);
  EXPECT_EQ(std::get<ReportWindowTarget>(*resized->target).id, "w-7");

  auto moved = f.apply(WindowMove{-1000000, 1000000});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(f.position(), (dt::AxPoint{-1000000, 1000000}));
  EXPECT_EQ(serialize_operation_report(*moved)["details"]["verification_scope"], "window_position");

  // A minimum width 2.5 points past the request is polled to the deadline, 10 ms apart.
  StateFixture wide(geometry_scene({{"min_size", {802.5, 0}}}));
  const auto start = wide.clock.now();
  auto snapped = wide.apply(WindowResize{800, 600}, 1000);
  ASSERT_FALSE(snapped);
  EXPECT_EQ(snapped.error().code, ErrorCode::Timeout);
  EXPECT_EQ(snapped.error().message, "Window operation did not reach its requested postcondition");
  EXPECT_EQ(snapped.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_GE(wide.clock.now() - start, std::chrono::milliseconds(1000));
  EXPECT_GE(wide.clock.sleeps(), 100);
  const json details = *snapped.error().details;
  EXPECT_EQ(details["target"]["kind"], "window");
  EXPECT_EQ(details["target"]["id"], "w-7");
  EXPECT_EQ(details["steps"], json::parse(R"([{"label": "window_resize", "mechanism":
                                               "semantic_api", "outcome": "succeeded"}])"));
}

TEST(MacosWindowState, ValuesOutOfRangeAreRefusedBeforeAnyAccessibilityCall) {
  StateFixture f(geometry_scene());
  const WindowRecord w = f.window();
  const Deadline d = deadline_after_ms(1000).value();
  struct Case {
    WindowOperation op;
    const char* message;
  } cases[] = {
      {WindowMove{1000000.5, 0}, "Window coordinates must be finite and within -1000000..=1000000"},
      {WindowMove{0, NAN}, "Window coordinates must be finite and within -1000000..=1000000"},
      {WindowResize{0, 100},
       "Window width and height must be finite, positive, and at most 1000000"},
      {WindowResize{100, -1},
       "Window width and height must be finite, positive, and at most 1000000"},
      {WindowResize{1000000.5, 1},
       "Window width and height must be finite, positive, and at most 1000000"},
  };
  const std::size_t before = f.desktop->calls().size();
  for (const auto& c : cases) {
    auto refused = f.adapter.window_state(w, c.op, d);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(f.desktop->calls().size(), before);
}

TEST(MacosWindowState, AFixedSizeIsNotSupportedAndNothingWasDelivered) {
  StateFixture f(geometry_scene({{"resizable", false}}));
  auto resized = f.apply(WindowResize{800, 600});
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(resized.error().message, "Accessibility does not support resize window");
  EXPECT_EQ(resized.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(resized.error().details->at("target").at("id"), "w-7");
  EXPECT_EQ(f.size(), (dt::AxSize{600, 400}));
}

TEST(MacosWindowState, MaximizeFillsTheVisibleFrameOfTheDisplayHoldingMostOfTheWindow) {
  // Two thirds of the window lie on the second display.
  StateFixture f(geometry_scene({{"bounds", {1240, 100, 600, 400}}}));
  auto maximized = f.apply(WindowMaximize{});
  ASSERT_TRUE(maximized) << maximized.error().message;
  EXPECT_EQ(maximized->action, "maximize");
  EXPECT_EQ(f.position(), (dt::AxPoint{1440, 25}));
  EXPECT_EQ(f.size(), (dt::AxSize{1920, 975}));
  EXPECT_EQ(f.writes(), (std::vector<std::string>{"AXPosition", "AXSize"}));
}

TEST(MacosWindowState, MinimizeAndRestoreWaitForTheStateAndAWindowWithoutTokenIsStillChanged) {
  StateFixture f(geometry_scene());
  auto minimized = f.apply(WindowMinimize{});
  ASSERT_TRUE(minimized) << minimized.error().message;
  EXPECT_EQ(serialize_operation_report(*minimized)["details"],
            json::parse(R"({"verification_scope": "window_minimized_state"})"));
  EXPECT_EQ(f.desktop->attribute("win", "AXMinimized"), dt::AxValue{true});

  // Without a token (nor an id, whose window must be the token's) it is found by its title.
  WindowRecord anonymous = f.window();
  anonymous.process_instance.reset();
  anonymous.id.clear();
  auto restored =
      f.adapter.window_state(anonymous, WindowRestore{}, deadline_after_ms(1000).value());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->action, "restore");
  EXPECT_EQ(restored->details->at("target_identity"), "process_instance_unavailable");
  EXPECT_EQ(f.desktop->attribute("win", "AXMinimized"), dt::AxValue{false});

  // A window that takes its state in only after the deadline is unverified, not refused.
  json late = geometry_scene();
  late["applications"][0]["settle_ms"] = 5000;
  StateFixture slow(late);
  auto pending = slow.apply(WindowMinimize{}, 1000);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "Window operation did not reach its requested postcondition");
  EXPECT_EQ(pending.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(pending.error().details->at("steps")[0].at("label"), "window_minimize");
}

}  // namespace
}  // namespace tendril::macos
