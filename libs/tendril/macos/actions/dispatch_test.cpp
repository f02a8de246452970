#include "tendril/macos/actions/dispatch.hpp"

#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using T = dt::InputEvent::Type;

json dispatch_scene() {
  return json::parse(R"({
    "applications": [{"name": "Editor", "frontmost": true,
      "windows": [{"number": 3, "title": "Doc", "bounds": [0, 30, 800, 570],
        "tree": {"key": "window", "children": [
          {"key": "save", "role": "AXButton", "title": "Save", "frame": [10, 40, 80, 24],
           "actions": ["AXPress"]},
          {"key": "inert", "role": "AXGroup", "title": "Inert", "frame": [100, 40, 80, 24]},
          {"key": "name", "role": "AXTextField", "title": "Name", "value": "",
           "frame": [10, 80, 200, 22], "settable": ["AXValue", "AXFocused", "AXSelectedText"]},
          {"key": "label", "role": "AXStaticText", "value": "Ready", "frame": [10, 110, 200, 20]},
          {"key": "agree", "role": "AXCheckBox", "title": "Agree", "value": 0,
           "frame": [10, 140, 20, 20], "actions": ["AXPress"]}
        ]}}],
      "menubar": {"children": [
        {"key": "file", "role": "AXMenuBarItem", "title": "File", "frame": [40, 0, 40, 24],
         "actions": ["AXPress"]}]},
      "extras": {"frame": [1000, 0, 200, 24], "children": [
        {"key": "sync", "role": "AXMenuBarItem", "title": "Sync", "frame": [1100, 0, 24, 24],
         "actions": ["AXPress"]}]},
      "behaviours": [
        {"element": "save", "action": "AXPress",
         "set": {"element": "label", "attribute": "AXValue", "value": "Saved"}},
        {"element": "agree", "action": "AXPress",
         "set": {"element": "agree", "attribute": "AXValue", "value": 1}}
      ]}]})");
}

// Dispatch through the adapter, on a test clock so that the pauses between events pass at once.
struct DispatchFixture : Fixture {
  DispatchFixture() : Fixture(scene_of(dispatch_scene())) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};

  AdapterResult<DispatchOutcome> act(std::optional<std::string_view> key, Action action,
                                     bool headed = false, bool cursor = false) {
    DispatchRequest request;
    if (key) request.element = to_handle(desktop->element(*key));
    request.action = std::move(action);
    request.allow_focus_change = headed;
    request.allow_cursor_move = cursor;
    return adapter.perform_element_action(request, deadline_after_ms(5000).value());
  }
  std::vector<std::string> labels(const DispatchOutcome& done) const {
    std::vector<std::string> out;
    for (const json& s : done.report.value("steps", json::array()))
      out.push_back(s.at("label").get<std::string>());
    return out;
  }
};

Action kind(ActionKind k, std::string text = {}) {
  Action a;
  a.kind = k;
  a.text = std::move(text);
  return a;
}

TEST(MacosDispatch, TheClickRuleTellsAStatusItemFromAnApplicationMenuTitle) {
  struct Case {
    const char* key;
    bool headed;
    std::vector<std::string> steps;
    bool physical;
  };
  const Case cases[] = {
      {"sync", true, {"CGClick"}, true},  // a status item takes the physical click
      {"file", true, {"AXPress"}, false},
      {"file", false, {"AXPress"}, false},  // no physical step to pass over, so no record
      {"save", false, {"AXPress"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} headed {}", c.key, c.headed));
    DispatchFixture f;
    auto done = f.act(c.key, kind(ActionKind::Click), c.headed, c.headed);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(f.labels(*done), c.steps);
    EXPECT_EQ(done->report.at("action"), "click");
    EXPECT_EQ(f.desktop->events().empty(), !c.physical);
    EXPECT_EQ(done->route, c.physical ? "input" : "accessibility");
    if (c.physical) {
      EXPECT_EQ(done->delivery, DispatchDisposition::DeliveredUnverified);
    }
  }
  DispatchFixture f;
  ASSERT_TRUE(f.act("save", kind(ActionKind::Click)));
  EXPECT_EQ(f.desktop->attribute("label", "AXValue"), (dt::AxValue{dt::to_utf16("Saved")}));
}

TEST(MacosDispatch, DoubleAndTripleClicksArePhysicalAndNeedBothFlags) {
  for (auto [k, count] : {std::pair{ActionKind::DoubleClick, 2}, {ActionKind::TripleClick, 3}}) {
    DispatchFixture f;
    auto done = f.act("save", kind(k), true, true);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(f.labels(*done), (std::vector<std::string>{"CGClick"}));
    EXPECT_EQ(f.desktop->events().back().type, T::LeftMouseUp);
    EXPECT_EQ(f.desktop->events().back().click_state, count);
    auto denied = f.act("save", kind(k), true, false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, ErrorCode::PolicyDenied);
    EXPECT_EQ(denied.error().message,
              "Physical click fallback is disabled by the current interaction policy");
  }
}

TEST(MacosDispatch, TheReportIsVerifiedWhenEverySucceededStepSaysSo) {
  DispatchFixture f;
  auto set = f.act("name", kind(ActionKind::SetValue, "hello"));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->delivery, DispatchDisposition::DeliveredVerified);
  EXPECT_EQ(set->report.at("disposition").at("delivery"), "delivered_verified");
  EXPECT_EQ(set->report.at("details"), (json{{"verification_scope", "element_value"},
                                             {"application_commit", "not_verified"}}));
  EXPECT_EQ(f.desktop->attribute("name", "AXValue"), (dt::AxValue{dt::to_utf16("hello")}));

  auto toggled = f.act("agree", kind(ActionKind::Toggle));
  ASSERT_TRUE(toggled) << toggled.error().message;
  EXPECT_EQ(toggled->delivery, DispatchDisposition::DeliveredVerified);
  EXPECT_FALSE(toggled->report.contains("details"));

  // Typing headless is delivered, but nothing reads the text back.
  auto typed = f.act("name", kind(ActionKind::Type, "abc"));
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(f.labels(*typed), (std::vector<std::string>{"AXSelectedText"}));
  EXPECT_EQ(typed->delivery, DispatchDisposition::DeliveredUnverified);

  // A routine that only passes over its steps succeeds with a report that delivered nothing;
  // a chain whose every step passed is a failure.
  auto already = f.act("agree", kind(ActionKind::Check));
  ASSERT_TRUE(already) << already.error().message;
  EXPECT_EQ(already->delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(f.labels(*already), (std::vector<std::string>{"AlreadyInState"}));
  auto exhausted = f.act("label", kind(ActionKind::Focus));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(exhausted.error().message, "All chain steps exhausted");
  EXPECT_EQ(exhausted.error().suggestion,
            "Target an element whose AXFocused attribute is settable.");
  auto nothing = f.act("inert", kind(ActionKind::Click));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "All chain steps exhausted");
  EXPECT_EQ(nothing.error().delivery, DispatchDisposition::NotDelivered);
}

TEST(MacosDispatch, ActionsWithoutAnElementFormAndRefusalsSendNothing) {
  DispatchFixture f;
  for (ActionKind k :
       {ActionKind::Hover, ActionKind::Drag, ActionKind::KeyDown, ActionKind::KeyUp}) {
    auto refused = f.act("save", kind(k, "a"), true, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ActionNotSupported);
    EXPECT_EQ(
        refused.error().message,
        fmt::format("{} requires adapter-level handling, not element action", action_name(k)));
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::Unknown);
  }
  EXPECT_TRUE(f.desktop->events().empty());
  EXPECT_TRUE(presses_of(*f.desktop).empty());

  auto global = f.act(std::nullopt, kind(ActionKind::Click), true, true);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().code, ErrorCode::PlatformNotSupported);
  EXPECT_EQ(global.error().message, "global element action is not supported on this platform");
  EXPECT_EQ(global.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.desktop->events().empty());

  auto press = f.act(std::nullopt, kind(ActionKind::Press, "a"), true, false);
  ASSERT_TRUE(press) << press.error().message;
  EXPECT_EQ(press->report.at("action"), "press_key");
  EXPECT_EQ(press->report.at("steps"), (json::array({{{"label", "CGEventPost"},
                                                      {"outcome", "succeeded"},
                                                      {"mechanism", "physical_synthetic"},
                                                      {"verified", false}}})));
  EXPECT_EQ(press->delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(f.desktop->events().size(), 2u);
}

TEST(MacosDispatch, ScrollingIntoViewLeavesAVisibleElementAlone) {
  DispatchFixture f;
  const Deadline d = deadline_after_ms(5000).value();
  ASSERT_TRUE(f.adapter.scroll_element_into_view(to_handle(f.desktop->element("save")), d));
  EXPECT_TRUE(presses_of(*f.desktop).empty());
  f.desktop->kill_element("save");
  auto dead = f.adapter.scroll_element_into_view(to_handle(f.desktop->element("save")), d);
  ASSERT_FALSE(dead);
}

}  // namespace
}  // namespace tendril::macos
