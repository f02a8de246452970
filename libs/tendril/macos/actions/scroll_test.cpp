#include "tendril/macos/actions/scroll.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using T = dt::InputEvent::Type;

// Scroll areas with a bar at its top that offers no actions of its own (only arrow and page
// parts that do nothing), a pager without bars, a bar crowded with parts, a view whose bar
// moves the content under it, one whose bar moves nothing, and an area another
// application's window covers.
json scroll_scene() {
  json doc = json::parse(R"({
    "applications": [{"name": "Reader", "frontmost": true,
      "windows": [{"number": 2, "title": "Reader", "bounds": [0, 0, 1200, 700],
        "tree": {"key": "window", "children": [
          {"key": "area", "role": "AXScrollArea", "frame": [0, 100, 400, 200],
           "links": {"AXVerticalScrollBar": "vbar"},
           "actions": ["AXScrollUpByPage", "AXScrollDownByPage"], "children": [
            {"key": "vbar", "role": "AXScrollBar", "value": 0.0, "frame": [390, 100, 10, 200],
             "settable": ["AXValue"], "children": [
              {"key": "up-arrow", "role": "AXButton", "subrole": "AXDecrementArrow"},
              {"key": "up-page", "role": "AXButton", "subrole": "AXDecrementPage"}]},
            {"key": "text", "role": "AXGroup", "frame": [0, 100, 380, 600]}]},
          {"key": "pager", "role": "AXScrollArea", "frame": [420, 100, 300, 200],
           "actions": ["AXScrollDownByPage"]},
          {"key": "crowded", "role": "AXScrollArea", "frame": [740, 100, 300, 200],
           "links": {"AXVerticalScrollBar": "vbar2"}, "children": [
            {"key": "vbar2", "role": "AXScrollBar", "frame": [1030, 100, 10, 200]}]},
          {"key": "view", "role": "AXScrollArea", "frame": [0, 320, 400, 200],
           "links": {"AXVerticalScrollBar": "vbar3"}, "children": [
            {"key": "vbar3", "role": "AXScrollBar", "frame": [390, 320, 10, 200],
             "actions": ["AXIncrement"]},
            {"key": "page", "role": "AXGroup", "frame": [0, 320, 380, 200], "children": [
              {"key": "near", "role": "AXStaticText", "frame": [10, 330, 100, 20]},
              {"key": "deep", "role": "AXStaticText", "frame": [10, 670, 100, 20]},
              {"key": "clipped", "role": "AXStaticText", "frame": [10, 720, 100, 20],
               "actions": ["AXScrollToVisible"]}]}]},
          {"key": "still", "role": "AXScrollArea", "frame": [420, 320, 300, 200],
           "links": {"AXVerticalScrollBar": "vbar4"}, "children": [
            {"key": "vbar4", "role": "AXScrollBar", "frame": [710, 320, 10, 200],
             "actions": ["AXIncrement"]},
            {"key": "lost", "role": "AXStaticText", "frame": [430, 900, 100, 20]}]},
          {"key": "covered", "role": "AXScrollArea", "frame": [740, 320, 300, 200]}
        ]}}],
      "menus": [{"key": "floating", "frame": [1100, 650, 50, 20],
                 "attributes": {"AXVisible": false}}],
      "behaviours": [
        {"element": "vbar3", "action": "AXIncrement",
         "set": {"element": "deep", "attribute": "AXPosition", "shift": [0, -150]}},
        {"element": "clipped", "action": "AXScrollToVisible",
         "set": {"element": "clipped", "attribute": "AXPosition", "shift": [0, -150]}}
      ]},
     {"name": "Clock", "regular": false,
      "windows": [{"number": 50, "title": "Reminder", "bounds": [850, 380, 120, 80], "layer": 3,
        "tree": {"children": [{"key": "reminder", "role": "AXStaticText",
                               "title": "Tea is ready", "frame": [850, 380, 120, 80]}]}}]}],
    "scripts": [{"element": "pager", "call": "actions",
                 "steps": [{"skip": 3}, {"error": -25205, "times": 10}]}]})");
  json parts = json::array();
  for (int i = 0; i < 128; ++i) parts.push_back({{"role", "AXButton"}});
  doc["applications"][0]["windows"][0]["tree"]["children"][2]["children"][0]["children"] = parts;
  return doc;
}

struct ScrollFixture : Fixture {
  explicit ScrollFixture(const json& doc = scroll_scene()) : Fixture(scene_of(doc)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  Platform platform{*desktop, *dt::system_process_table()};
  dt::AxRef at(std::string_view key) { return desktop->element(key); }
  Deadline deadline() { return deadline_after_ms(5000).value(); }
  AdapterResult<ScrollResult> scroll(std::string_view key, ScrollDirection direction,
                                     std::uint32_t amount, bool headed = false) {
    return scroll_element(platform, at(key), direction, amount, headed, headed, deadline());
  }
  AdapterResult<ChainStepOutcome> into_view(std::string_view key) {
    return scroll_target_into_view(platform, at(key), deadline());
  }
  std::size_t reads_of(std::string_view key, std::string_view attribute) const {
    const auto calls = desktop->calls();
    const std::uint64_t id = desktop->element(key).id();
    return std::count_if(calls.begin(), calls.end(), [&](const dt::AxCallRecord& c) {
      return c.element == id && c.name == attribute;
    });
  }
};

TEST(MacosScroll, TheAmountIsCheckedBeforeAnythingIsRead) {
  ScrollFixture f;
  for (std::uint32_t amount : {0u, 1001u}) {
    auto r = f.scroll("area", ScrollDirection::Down, amount);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(r.error().message, "Scroll amount must be between 1 and 1000");
  }
  EXPECT_TRUE(f.desktop->calls().empty());
}

TEST(MacosScroll, TheMechanismsAreTriedInOrder) {
  ScrollFixture f;
  // The bar stands at 0 and has no AXDecrement: nothing is written, its decrement parts do
  // not act, and the area's page action does.
  auto up = f.scroll("text", ScrollDirection::Up, 1);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->mechanism, StepMechanism::SemanticApi);
  EXPECT_FALSE(up->verified);
  EXPECT_EQ(f.desktop->performed_actions(), (std::vector<std::string>{"area:AXScrollUpByPage"}));
  EXPECT_EQ(f.reads_of("up-arrow", "AXSubrole"), 1u);
  EXPECT_EQ(f.reads_of("up-page", "AXSubrole"), 1u);

  // Downward the bar's value moves by a tenth and is read back.
  auto down = f.scroll("area", ScrollDirection::Down, 1);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_TRUE(down->verified);
  EXPECT_EQ(f.desktop->performed_actions().back(), "vbar:set AXValue");
  EXPECT_EQ(f.desktop->attribute("vbar", "AXValue"), dt::AxValue{0.1f});

  auto crowded = f.scroll("crowded", ScrollDirection::Down, 1);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(crowded.error().message, "Scroll sub-element lookup reached its bounded child limit");
  EXPECT_EQ(crowded.error().details, (json{{"complete", false}}));
}

TEST(MacosScroll, APageActionThatDisappearsPartWayFailsWithWhatWasDone) {
  ScrollFixture f;
  auto r = f.scroll("pager", ScrollDirection::Down, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(r.error().message, "AXScrollDownByPage stopped after 3 of 5 requested scroll steps");
  EXPECT_EQ(
      r.error().details,
      (json{{"action_may_have_completed", true}, {"completed_steps", 3}, {"requested_steps", 5}}));
  EXPECT_EQ(r.error().suggestion,
            "Inspect the current scroll position before deciding whether to retry.");
  EXPECT_EQ(r.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(f.desktop->performed_actions().size(), 3u);

  // A press that fails part way names the failure it stopped on.
  json doc = scroll_scene();
  doc["scripts"] = json::array({{{"element", "pager"},
                                 {"call", "perform"},
                                 {"steps", {{{"skip", 2}}, {{"error", -25204}}}}}});
  ScrollFixture failing(doc);
  auto stopped = failing.scroll("pager", ScrollDirection::Down, 5);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(stopped.error().message,
            "AXScrollDownByPage stopped after 2 of 5 requested scroll steps");
  EXPECT_EQ(stopped.error().details->at("completed_steps"), 2);
  EXPECT_EQ(stopped.error().details->at("source_code"), "APP_UNRESPONSIVE");
  EXPECT_TRUE(stopped.error().details->contains("source_message"));
  EXPECT_EQ(stopped.error().delivery, DispatchDisposition::DeliveredUnverified);
}

TEST(MacosScroll, AHeadedScrollTurnsTheWheelAtTheVisibleCentreUnlessSomethingCoversIt) {
  ScrollFixture f;
  struct Case {
    ScrollDirection direction;
    std::int32_t dy, dx;
  };
  for (const Case& c : {Case{ScrollDirection::Up, 3, 0}, Case{ScrollDirection::Down, -3, 0},
                        Case{ScrollDirection::Left, 0, -3}, Case{ScrollDirection::Right, 0, 3}}) {
    const std::size_t before = f.desktop->events().size();
    auto r = f.scroll("text", c.direction, 3, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->mechanism, StepMechanism::PhysicalSynthetic);
    EXPECT_FALSE(r->verified);
    const auto events = f.desktop->events();
    ASSERT_GT(events.size(), before);
    const dt::InputEvent& wheel = events.back();
    EXPECT_EQ(wheel.type, T::ScrollWheel);
    // The area's centre, not the text's: the wheel goes to the scroll area.
    EXPECT_EQ(wheel.location, (dt::AxPoint{200, 200}));
    EXPECT_EQ(wheel.wheel_dy, c.dy);
    EXPECT_EQ(wheel.wheel_dx, c.dx);
  }
  EXPECT_TRUE(f.desktop->performed_actions().empty());

  const std::size_t before = f.desktop->events().size();
  auto covered = f.scroll("covered", ScrollDirection::Down, 1, true);
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().message,
            "Physical input point is intercepted by another accessibility element");
  EXPECT_EQ(covered.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(f.desktop->events().size(), before);
}

TEST(MacosScrollIntoView, VisibleTargetsStayAndHiddenOnesAreScrolledTo) {
  ScrollFixture f;
  auto near = f.into_view("near");
  ASSERT_TRUE(near) << near.error().message;
  EXPECT_EQ(*near, ChainStepOutcome::AlreadySatisfied);
  EXPECT_TRUE(f.desktop->performed_actions().empty());

  // Two steps of the view's bar bring it in.
  auto deep = f.into_view("deep");
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(*deep, ChainStepOutcome::Verified);
  EXPECT_EQ(f.desktop->performed_actions(),
            (std::vector<std::string>{"vbar3:AXIncrement", "vbar3:AXIncrement"}));

  // Nothing outside a window is visible.
  auto floating = target_visible(*f.desktop, f.at("floating"), f.deadline());
  ASSERT_TRUE(floating);
  EXPECT_FALSE(*floating);
}

TEST(MacosScrollIntoView, WhatCannotBeBroughtIntoViewFails) {
  ScrollFixture f;
  // AXScrollToVisible moved it but it is still clipped: the moved frame ends the attempt.
  auto clipped = f.into_view("clipped");
  ASSERT_FALSE(clipped);
  EXPECT_EQ(clipped.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(clipped.error().message,
            "AXScrollToVisible completed but target visibility was not verified");
  EXPECT_EQ(clipped.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(f.desktop->performed_actions(),
            (std::vector<std::string>{"clipped:AXScrollToVisible"}));

  // The bar steps but the content never moves.
  auto lost = f.into_view("lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(lost.error().message, "Semantic ancestor scrolling did not bring the target into view");
  EXPECT_EQ(lost.error().delivery, DispatchDisposition::DeliveredUnverified);
  const auto actions = f.desktop->performed_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "vbar4:AXIncrement"), 10);
}

}  // namespace
}  // namespace tendril::macos
