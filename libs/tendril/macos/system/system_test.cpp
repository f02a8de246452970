#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/overlay_listener.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosSystem, ProbeTellsRunningUnresponsiveAndExited) {
  struct Case {
    const char* steps;
    ProcessState state;
  } cases[] = {
      {R"([])", ProcessState::Running},
      {R"([{"error": -25204}])", ProcessState::Running},
      {R"([{"error": -25204, "times": 2}])", ProcessState::Unresponsive},
  };
  for (const auto& c : cases) {
    Fixture f(scene_with("notes_form.json",
                         json{{"scripts", json::array({{{"element", "Notes"},
                                                        {"call", "copy"},
                                                        {"name", "AXRole"},
                                                        {"steps", json::parse(c.steps)}}})}}));
    const WindowRecord w = f.window();
    const ProcessTarget target{static_cast<std::uint32_t>(w.pid), *w.process_instance};
    auto probe = f.adapter.probe_application(target, deadline_after_ms(5000).value());
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(probe->state, c.state) << c.steps;
  }
  Fixture f(scene("notes_form.json"));
  const WindowRecord w = f.window();
  ASSERT_TRUE(f.desktop->terminate(w.pid));
  auto probe = f.adapter.probe_application({static_cast<std::uint32_t>(w.pid), *w.process_instance},
                                           deadline_after_ms(5000).value());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->state, ProcessState::Exited);
}

TEST(MacosSystem, WindowsAppsAndTheFrontmostComeFromRealProcesses) {
  Fixture f(scene("two_apps.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto windows = f.adapter.list_windows({}, d);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 3u);
  EXPECT_EQ((*windows)[0].id, "w-9");  // the frontmost application's windows come first
  EXPECT_TRUE((*windows)[0].is_focused);
  EXPECT_FALSE((*windows)[1].is_focused);
  EXPECT_EQ((*windows)[2].app_name, "Notes");
  const pid_t mail = f.desktop->pid_of("Mail");
  EXPECT_EQ(::kill(mail, 0), 0);
  EXPECT_EQ((*windows)[0].process_instance,
            process_instance_token(*dt::system_process_table(), mail).value());

  auto missing = f.adapter.list_windows({std::string("Calendar"), false}, d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::AppNotFound);

  auto front = f.adapter.frontmost_application(d);
  ASSERT_TRUE(front && *front);
  EXPECT_EQ((*front)->name, "Mail");
  f.desktop->change_frontmost_after(1, "Notes");
  auto changed = f.adapter.frontmost_application(d);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Frontmost application changed during observation");
}

TEST(MacosSystem, KeysGoOnlyToTheExactlyFocusedWindow) {
  // Keys go to an application only once it has a focused element.
  json doc = json::parse(read_fixture("two_apps.json"));
  doc["applications"][1]["windows"][0]["tree"] = json::parse(
      R"({"children": [{"role": "AXTextField", "focused": true, "frame": [210, 130, 100, 20]}]})");
  Fixture f(scene_of(doc));
  const Deadline d = deadline_after_ms(5000).value();
  const WindowRecord focused = f.window();
  const KeyCombo combo{{"cmd"}, "s"};
  auto other = f.adapter.confirm_keyboard_target(
      {focused.id, focused.pid, std::string("macos-proc-v1:1:2")}, combo, false, false, d);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(other.error().details->at("physical_delivery_started"), false);
  EXPECT_TRUE(f.desktop->events().empty());

  auto sent = f.adapter.confirm_keyboard_target({focused.id, focused.pid, focused.process_instance},
                                                combo, false, false, d);
  ASSERT_TRUE(sent) << sent.error().message;
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key_code, 1);  // "s"
  EXPECT_EQ(events[0].flags, dt::kFlagCommand);
  EXPECT_EQ(events[0].target_pid, focused.pid);
}

TEST(MacosSystem, OverlayControlsAreValidatedAndSentAsTheirWireForm) {
  Fixture f(scene("two_apps.json"));
  CommandHome home;
  OverlayListener overlay("s1");
  CursorOverlayPresent present{"s1", {}, std::nullopt, {}, {}};
  present.instruction.click = true;
  auto accepted = f.adapter.control_cursor_overlay(present);
  ASSERT_TRUE(accepted && *accepted);
  ASSERT_EQ(overlay.controls().size(), 1u);
  EXPECT_EQ(overlay.controls()[0], encode_cursor_overlay_control(present));

  // A control that does not validate never reaches the overlay.
  auto refused = f.adapter.control_cursor_overlay(CursorOverlayHide{"s 1", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid cursor overlay session id");
  EXPECT_EQ(overlay.connections(), 1u);
}

}  // namespace
}  // namespace tendril::macos
