#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json app_window(int number, const char* key, const char* title, bool minimized = false) {
  return json{{"number", number},
              {"title", title},
              {"bounds", {100 + number, 80, 500, 300}},
              {"tree", {{"key", key}, {"attributes", {{"AXMinimized", minimized}}}}}};
}

// Notes in front with one window; Mail behind it with two, its fields merged in.
json focus_scene(const json& mail = json::object()) {
  json m = {{"name", "Mail"},
            {"windows", {app_window(9, "inbox", "Inbox"), app_window(10, "draft", "Draft")}}};
  m.merge_patch(mail);
  return json{
      {"applications",
       {{{"name", "Notes"}, {"frontmost", true}, {"windows", {app_window(7, "note", "Note")}}},
        m}}};
}

// Focus work on the test clock, so the 500 ms waits and the pauses pass at once.
struct FocusFixture : Fixture {
  explicit FocusFixture(const json& doc) : Fixture(scene_of(doc)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};

  ProcessTarget target(std::string_view app) {
    const pid_t pid = desktop->pid_of(app);
    auto token = process_instance_token(*dt::system_process_table(), pid);
    return ProcessTarget{static_cast<std::uint32_t>(pid), token && *token ? **token : ""};
  }
  WindowRecord record(std::string_view id) {
    auto windows = adapter.list_windows({}, deadline_after_ms(5000).value());
    EXPECT_TRUE(windows);
    for (const auto& w : *windows) {
      if (w.id == id) return w;
    }
    ADD_FAILURE() << id;
    return {};
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& a : desktop->performed_actions()) {
      if (a.find(":set ") != std::string::npos) out.push_back(a);
    }
    return out;
  }
};

TEST(MacosFocus, AnApplicationInFrontIsNotWrittenButItsWindowIsStillRaised) {
  FocusFixture f(focus_scene());
  const Deadline d = deadline_after_ms(3000).value();
  ASSERT_TRUE(f.adapter.focus_application_window(f.target("Notes"), d));
  EXPECT_TRUE(f.writes().empty());

  // Mail comes to the front by its AXFrontmost, and its draft is raised over the inbox.
  ASSERT_TRUE(f.adapter.raise_window(f.record("w-10"), d));
  EXPECT_EQ(f.desktop->frontmost_pid(), f.desktop->pid_of("Mail"));
  EXPECT_EQ(f.window(0).id, "w-10");
  const auto presses = presses_of(*f.desktop);
  EXPECT_NE(std::find(presses.begin(), presses.end(), "draft:AXRaise"), presses.end());

  // Mail is in front now: its inbox is raised without another activation, and a raise that the
  // application refuses reached nothing.
  const std::size_t activations = f.writes().size();
  ASSERT_TRUE(f.adapter.raise_window(f.record("w-9"), d));
  EXPECT_EQ(f.window(0).id, "w-9");
  EXPECT_EQ(f.writes().size(), activations);
  f.desktop->script_calls(json::parse(
      R"([{"element": "inbox", "call": "perform", "name": "AXRaise", "steps": [{"error": -25201}]}])"));
  auto refused = f.adapter.raise_window(f.record("w-9"), d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
}

TEST(MacosFocus, ARaiseWithoutAXRaiseMakesTheWindowMain) {
  json scene = focus_scene();
  scene["applications"][1]["windows"][1]["raise"] = false;
  FocusFixture f(scene);
  ASSERT_TRUE(f.adapter.raise_window(f.record("w-10"), deadline_after_ms(3000).value()));
  EXPECT_EQ(f.window(0).id, "w-10");
  const auto writes = f.writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), "draft:set AXMain"), writes.end());
}

TEST(MacosFocus, TheWindowToRestoreMustBeKnownBeforeAnythingIsWritten) {
  // Neither a focused nor a main window, and two windows.
  json scene = focus_scene();
  scene["applications"][1]["focused_window"] = nullptr;
  scene["applications"][1]["main_window"] = nullptr;
  FocusFixture f(scene);
  auto ambiguous =
      f.adapter.focus_application_window(f.target("Mail"), deadline_after_ms(3000).value());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(ambiguous.error().message,
            "Application has multiple windows and no focused or main window");
  EXPECT_EQ(ambiguous.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.writes().empty());

  // With one window it is the one restored, then the application comes forward.
  scene["applications"][1]["windows"] = {app_window(9, "inbox", "Inbox", true)};
  FocusFixture one(scene);
  ASSERT_TRUE(
      one.adapter.focus_application_window(one.target("Mail"), deadline_after_ms(3000).value()));
  EXPECT_EQ(one.writes(),
            (std::vector<std::string>{"inbox:set AXMinimized", "Mail:set AXFrontmost"}));
  EXPECT_EQ(one.desktop->frontmost_pid(), one.desktop->pid_of("Mail"));
}

TEST(MacosFocus, ARestoredWindowMakesALaterActivationTimeOutUnverified) {
  // The focused window is minimized, and Mail takes the activation in only after a second.
  FocusFixture f(focus_scene({{"windows", {app_window(9, "inbox", "Inbox", true)}},
                              {"settle_ms", {{"AXFrontmost", 1000}}}}));
  const Deadline d = deadline_after_ms(5000).value();
  auto late = f.adapter.focus_application_window(f.target("Mail"), d);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().message, "Application did not become frontmost");
  EXPECT_EQ(late.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(late.error().details->at("kind"), "focus_verification");
  // The wait ended after its own 500 ms, long before the deadline.
  EXPECT_FALSE(deadline_is_expired(d));
  EXPECT_EQ(f.desktop->attribute("inbox", "AXMinimized"), dt::AxValue{false});
  EXPECT_EQ(f.writes(),
            (std::vector<std::string>{"inbox:set AXMinimized", "Mail:set AXFrontmost"}));
}

TEST(MacosFocus, TheMainWindowIsItsExactRecordOrNothing) {
  FocusFixture f(focus_scene({{"main_window", "draft"}}));
  const Deadline d = deadline_after_ms(3000).value();
  auto main = f.adapter.main_window(f.target("Mail"), d);
  ASSERT_TRUE(main && *main) << (main ? "none" : main.error().message);
  EXPECT_EQ((*main)->id, "w-10");
  EXPECT_EQ((*main)->title, "Draft");
  EXPECT_EQ((*main)->process_instance, f.target("Mail").instance);
  EXPECT_FALSE((*main)->is_focused);
  EXPECT_TRUE((*main)->has_ax_window);

  json without = focus_scene();
  without["applications"][1]["main_window"] = nullptr;
  FocusFixture none(without);
  auto nothing = none.adapter.main_window(none.target("Mail"), d);
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_FALSE(*nothing);
}

TEST(MacosFocus, TheFocusedWindowHoldsOnlyWhileTheSameApplicationStaysInFront) {
  FocusFixture f(focus_scene());
  const Deadline d = deadline_after_ms(3000).value();
  auto focused = f.adapter.verify_window_focus(d);
  ASSERT_TRUE(focused && *focused) << (focused ? "none" : focused.error().message);
  EXPECT_EQ((*focused)->id, "w-7");
  EXPECT_EQ((*focused)->pid, f.desktop->pid_of("Notes"));

  // Mail comes to the front between the two reads of the focused application.
  f.desktop->change_frontmost_after(1, "Mail");
  auto moved = f.adapter.verify_window_focus(d);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(moved.error().message, "Foreground application changed during focus verification");

  // Without window numbers a title shared by two windows names neither.
  json shared = json::parse(read_fixture("two_windows_same_title.json"));
  shared["faults"] = {{"window_numbers", false}};
  FocusFixture same(shared);
  auto neither = same.adapter.verify_window_focus(d);
  ASSERT_TRUE(neither) << neither.error().message;
  EXPECT_FALSE(*neither);
}

}  // namespace
}  // namespace tendril::macos
