#include "tendril/macos/tree/surface_owners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json extras() {
  return json{{"title", "Extras"}, {"children", {{{"role", "AXMenuBarItem"}, {"title", "Wi-Fi"}}}}};
}

// The shell's processes; Control Center alone has an extras menu bar.
json shell_scene(const json& more = json::array()) {
  json apps = {
      {{"name", "Dock"}, {"bundle_id", "com.apple.dock"}, {"regular", false}},
      {{"name", "MenuBarAgent"}, {"bundle_id", "com.apple.MenuBarAgent"}, {"regular", false}},
      {{"name", "Control Center"},
       {"bundle_id", "com.apple.controlcenter"},
       {"regular", false},
       {"extras", extras()}}};
  for (const auto& a : more) apps.push_back(a);
  return json{{"applications", apps}};
}

std::size_t extras_reads(const dt::SimulatedDesktop& d) {
  const auto calls = d.calls();
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [](const auto& c) { return c.name == "AXExtrasMenuBar"; }));
}

TEST(MacosShellSurfaces, EachShellSurfaceHasItsOwnerProcess) {
  Fixture f(scene_of(shell_scene()));
  const Deadline d = deadline_after_ms(5000).value();
  auto dock = f.adapter.shell_surface_owner(SurfaceKind::Dock, d);
  ASSERT_TRUE(dock) << dock.error().message;
  EXPECT_EQ(dock->app_name, "Dock");
  EXPECT_EQ(dock->pid, f.desktop->pid_of("Dock"));
  EXPECT_TRUE(dock->process_instance);
  EXPECT_EQ(extras_reads(*f.desktop), 0u);

  // MenuBarAgent comes first but has no extras bar; the system operation finds the same.
  for (bool system : {false, true}) {
    auto owner = system ? f.adapter.system_surface_owner(SurfaceKind::MenuBarExtras, d)
                        : f.adapter.shell_surface_owner(SurfaceKind::MenuBarExtras, d);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(owner->app_name, "Control Center");
  }

  auto menu = f.adapter.shell_surface_owner(SurfaceKind::Menu, d);
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(menu.error().message, "'menu' is not a macOS shell surface");
  EXPECT_EQ(menu.error().delivery, DispatchDisposition::NotDelivered);
}

TEST(MacosShellSurfaces, NoOwnerIsNotFoundOnlyWhenTheCaptureIsComplete) {
  const Deadline d = deadline_after_ms(5000).value();
  Fixture plain(scene_of(json{{"applications", {{{"name", "Notes"}}}}}));
  auto none = plain.adapter.shell_surface_owner(SurfaceKind::MenuBarExtras, d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::WindowNotFound);
  EXPECT_EQ(none.error().message, "No running process presents the 'menu-bar-extras' surface");

  Fixture skipped(scene_of(
      json{{"applications",
            {{{"name", "Notes"}},
             {{"name", "Blank"}, {"localized_name", " "}, {"executable_url", nullptr}}}}}));
  auto partial = skipped.adapter.shell_surface_owner(SurfaceKind::Dock, d);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "AppKit application inventory skipped records");
}

// Notes with a context menu open, and Mail.
json baseline_scene() {
  return json{
      {"applications",
       {{{"name", "Notes"},
         {"frontmost", true},
         {"windows", {{{"number", 7}, {"title", "Untitled"}, {"bounds", {0, 0, 600, 400}}}}},
         {"menus",
          {{{"key", "context"},
            {"title", "Context"},
            {"attributes", {{"AXVisible", true}}},
            {"children", {{{"role", "AXMenuItem"}, {"title", "Copy"}}}}}}}},
        {{"name", "Mail"},
         {"windows", {{{"number", 9}, {"title", "Inbox"}, {"bounds", {50, 50, 600, 400}}}}}}}}};
}

TEST(MacosSignalBaseline, TheQueryChoosesTheApplicationsWindowsAndSurfaces) {
  Fixture f(scene_of(baseline_scene()));
  const Deadline d = deadline_after_ms(5000).value();

  auto nothing = f.adapter.signal_baseline(BaselineQuery{"Pages", std::nullopt}, d);
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_TRUE(nothing->applications.empty());
  EXPECT_TRUE(nothing->windows.empty());
  EXPECT_TRUE(nothing->surfaces.empty());
  EXPECT_TRUE(nothing->windows_captured && nothing->applications_captured &&
              nothing->surfaces_captured);

  auto all = f.adapter.signal_baseline(BaselineQuery{}, d);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_GE(all->applications.size(), 2u);
  EXPECT_EQ(all->windows.size(), 2u);
  EXPECT_TRUE(all->surfaces.empty());

  auto notes = f.adapter.signal_baseline(BaselineQuery{"Notes", std::nullopt}, d);
  ASSERT_TRUE(notes) << notes.error().message;
  ASSERT_EQ(notes->windows.size(), 1u);
  EXPECT_EQ(notes->windows[0].id, "w-7");
  ASSERT_EQ(notes->surfaces.size(), 1u);
  EXPECT_EQ(notes->surfaces[0].kind, SurfaceKind::Menu);
  EXPECT_EQ(notes->surfaces[0].title, "Context");
  EXPECT_EQ(notes->surfaces[0].app_name, "Notes");
  EXPECT_EQ(notes->surfaces[0].pid, f.desktop->pid_of("Notes"));

  // By process instance alone: the same application and its menu.
  const AppRecord& app = notes->applications.at(0);
  auto by_target = f.adapter.signal_baseline(
      BaselineQuery{std::nullopt,
                    ProcessTarget{static_cast<std::uint32_t>(app.pid), *app.process_instance}},
      d);
  ASSERT_TRUE(by_target) << by_target.error().message;
  ASSERT_EQ(by_target->applications.size(), 1u);
  EXPECT_EQ(by_target->applications[0].name, "Notes");
  EXPECT_EQ(by_target->surfaces, notes->surfaces);
}

TEST(MacosSignalBaseline, AnOwnerWithoutInstanceOrTimeFails) {
  Fixture f(scene_of(baseline_scene()));
  const Platform p{*f.desktop, *dt::system_process_table()};
  AppRecord anonymous;
  anonymous.name = "Notes";
  anonymous.pid = f.desktop->pid_of("Notes");
  auto lacking = owner_surfaces(p, {anonymous}, deadline_after_ms(5000).value());
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(lacking.error().message, "Surface owner lacks a process instance");

  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  const Deadline d = deadline_after_ms(100).value();
  clock.advance(std::chrono::milliseconds(150));
  auto late = f.adapter.signal_baseline(BaselineQuery{"Notes", std::nullopt}, d);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().message, "Signal baseline capture timed out");
}

}  // namespace
}  // namespace tendril::macos
