#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock/clock.hpp"
#include "tendril/macos/actions/physical_keyboard.hpp"
#include "tendril/macos/actions/physical_target.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using T = dt::InputEvent::Type;

// The adapter over a scene, on a test clock so that the pauses between events pass at once.
struct PhysicalFixture : Fixture {
  explicit PhysicalFixture(std::shared_ptr<dt::SimulatedDesktop> d) : Fixture(std::move(d)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  Platform platform{*desktop, *dt::system_process_table()};
  Deadline deadline() { return deadline_after_ms(5000).value(); }

  AdapterResult<void> click(std::string_view key, PhysicalClickRequest request = {},
                            bool headed = true, bool cursor = true) {
    return prepare_physical_click(platform, desktop->element(key), request, headed, cursor,
                                  deadline());
  }
  std::size_t reads_of(std::string_view attribute) const {
    const auto calls = desktop->calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const dt::AxCallRecord& c) { return c.name == attribute; });
  }
  std::vector<T> types() const {
    std::vector<T> out;
    for (const auto& e : desktop->events()) out.push_back(e.type);
    return out;
  }
};

TEST(MacosPhysicalClick, ThePolicyComesBeforeAnyAccessibilityRead) {
  PhysicalFixture f(scene("physical_input.json"));
  auto denied = f.click("ok", {}, true, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::PolicyDenied);
  EXPECT_EQ(denied.error().message,
            "Physical click fallback is disabled by the current interaction policy");
  EXPECT_TRUE(denied.error().suggestion->starts_with("Enable cursor movement"));
  EXPECT_EQ(denied.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.desktop->calls().empty());
  EXPECT_TRUE(f.desktop->events().empty());
  EXPECT_TRUE(f.click("ok", {}, false, false).error().suggestion->starts_with("Headless mode"));
}

TEST(MacosPhysicalClick, AClickOnAWindowElementChecksItsApplicationAndWindow) {
  PhysicalFixture f(scene("physical_input.json"));
  ASSERT_TRUE(f.click("ok"));
  EXPECT_EQ(f.types(),
            (std::vector<T>{T::MouseMoved, T::MouseMoved, T::LeftMouseDown, T::LeftMouseUp}));
  EXPECT_EQ(f.desktop->events().back().location, (dt::AxPoint{160, 312}));
  EXPECT_GE(f.reads_of("AXFrontmost"), 2u);  // once preparing, once before the mouse-down
  EXPECT_GE(f.reads_of("AXMain"), 2u);
  EXPECT_EQ(f.desktop->performed_actions(), (std::vector<std::string>{"ok:AXPress"}));

  // The frame's right and bottom edges are inside it; a frame without width is not clickable.
  PhysicalFixture edge(scene("physical_input.json"));
  ASSERT_TRUE(edge.click("ok", {Point{200, 324}}));
  auto outside = edge.click("ok", {Point{200.5, 324}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(outside.error().message,
            "Actionability-verified input point is outside the target's live bounds");
  auto thin = edge.click("thin");
  ASSERT_FALSE(thin);
  EXPECT_EQ(thin.error().message, "Element has zero-size bounds");
  EXPECT_EQ(thin.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(edge.desktop->events().size(), 4u);  // only the first click's

  // Another application in front: nothing is sent.
  PhysicalFixture behind(scene_with("physical_input.json", json{{"frontmost", "Clock"}}));
  auto lost = behind.click("ok");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "Target application lost focus before physical input delivery");
  EXPECT_EQ(lost.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(behind.desktop->events().empty());
}

TEST(MacosPhysicalClick, StatusItemsAndAccessoryApplicationsNeedNoWindowOrFocus) {
  for (const char* key : {"sync", "snooze"}) {
    SCOPED_TRACE(key);
    PhysicalFixture f(scene("physical_input.json"));
    auto target = verify_physical_input_target(f.platform, f.desktop->element(key), f.deadline());
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_FALSE(target->window);
    EXPECT_FALSE(target->require_frontmost);
    ASSERT_TRUE(f.click(key));
    EXPECT_EQ(f.reads_of("AXFrontmost"), 0u);
    EXPECT_EQ(f.reads_of("AXMain"), 0u);
    EXPECT_EQ(f.desktop->performed_actions(),
              (std::vector<std::string>{std::string(key) + ":AXPress"}));
  }
  // A status item's application need not be frontmost.
  PhysicalFixture f(scene_with("physical_input.json", json{{"frontmost", "Clock"}}));
  EXPECT_TRUE(f.click("sync"));
}

TEST(MacosPhysicalClick, AWindowThatCoversTheSecondClickStopsIt) {
  PhysicalFixture f(scene("physical_input.json"));
  // The first click opens a reminder window above the button.
  auto covered = f.click("open", {std::nullopt, 2});
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(covered.error().message,
            "Physical input point is intercepted by another accessibility element");
  EXPECT_EQ(covered.error().details, (json{{"occluder_name", "Tea is ready"},
                                           {"occluder_role", "statictext"},
                                           {"physical_delivery_started", false}}));
  EXPECT_EQ(covered.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(f.types(),
            (std::vector<T>{T::MouseMoved, T::MouseMoved, T::LeftMouseDown, T::LeftMouseUp}));
  EXPECT_EQ(f.desktop->retained(), 0);
}

TEST(MacosPhysicalKeys, KeysGoToTheFocusedElementOfItsProcess) {
  PhysicalFixture f(scene("physical_input.json"));
  const std::vector<KeyCombo> keys{{{}, "x"}, {{"shift"}, "y"}};
  ASSERT_TRUE(send_key_combos_to_element(f.platform, f.desktop->element("name"), keys, true, false,
                                         f.deadline()));
  EXPECT_EQ(f.desktop->attribute("name", "AXValue"), (dt::AxValue{dt::to_utf16("RexY")}));
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target_pid, f.desktop->pid_of("Notes"));
  EXPECT_EQ(events[2].flags, dt::kFlagShift);

  // Focus lost after the first combination: the second is not sent.
  PhysicalFixture lost(scene("physical_input.json"));
  auto stopped = send_key_combos_to_element(lost.platform, lost.desktop->element("name"),
                                            {{{}, "a"}, {{}, "b"}}, true, true, lost.deadline());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "Target element lost focus before PID-targeted keyboard delivery");
  EXPECT_EQ(stopped.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(lost.desktop->events().size(), 2u);
  EXPECT_EQ(lost.desktop->retained(), 0);
}

TEST(MacosPhysicalKeys, TargetsAreRefusedBeforeAnyKey) {
  PhysicalFixture f(scene("physical_input.json"));
  auto denied = send_key_combos_to_element(f.platform, f.desktop->element("name"), {{{}, "a"}},
                                           false, true, f.deadline());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::PolicyDenied);
  EXPECT_EQ(denied.error().message, "Physical keyboard fallback requires focus permission");
  EXPECT_EQ(denied.error().suggestion,
            "Use an explicit mouse/focus command if physical interaction is intended");

  auto unfocusable = send_key_combos_to_element(f.platform, f.desktop->element("label"),
                                                {{{}, "a"}}, true, true, f.deadline());
  ASSERT_FALSE(unfocusable);
  EXPECT_EQ(unfocusable.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(unfocusable.error().message, "Target element could not be focused for keyboard input");
  EXPECT_EQ(unfocusable.error().delivery, DispatchDisposition::NotDelivered);

  auto unknown = send_key_combos_to_element(f.platform, f.desktop->element("name"), {{{}, "Enter"}},
                                            true, true, f.deadline());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown key: 'Enter'");
  // The focus write went out before the key was looked up.
  EXPECT_EQ(unknown.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_TRUE(f.desktop->events().empty());

  // A field whose application never reports it focused times out on the test clock.
  PhysicalFixture stuck(scene_with("physical_input.json",
                                   json{{"scripts",
                                         {{{"element", "Notes"},
                                           {"call", "copy"},
                                           {"name", "AXFocusedUIElement"},
                                           {"steps", {{{"error", -25212}, {"times", 200}}}}}}}}));
  auto waited = send_key_combos_to_element(stuck.platform, stuck.desktop->element("name"),
                                           {{{}, "a"}}, true, true, stuck.deadline());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message,
            "Target element did not become focused before keyboard delivery");
  EXPECT_TRUE(stuck.desktop->events().empty());
}

}  // namespace
}  // namespace tendril::macos
