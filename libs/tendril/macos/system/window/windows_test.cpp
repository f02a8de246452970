#include <gtest/gtest.h>

#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosWindows, AWindowIsFoundByItsNumberAndOnlyThenByItsTitle) {
  const json patch_off = json::parse(R"({"faults": {"window_numbers": false}})");
  for (bool numbers : {true, false}) {
    Fixture f(numbers ? scene("two_windows_same_title.json")
                      : scene_with("two_windows_same_title.json", patch_off));
    const WindowRecord second = f.window(1);
    ASSERT_EQ(second.id, "w-12");
    TreeLimits limits = limits_for(5000);
    auto raw = f.adapter.observe_target(ObservationRequest{1, SurfaceKind::Window, second}, limits);
    if (numbers) {
      ASSERT_TRUE(raw) << raw.error().message;
      EXPECT_EQ(raw->roots[0].properties.retained_object,
                "axtok1:" + token_hex(*f.desktop, "second"));
    } else {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error().code, ErrorCode::AmbiguousTarget);
      EXPECT_EQ(raw.error().details->at("kind"), "verified_window_title_ambiguous");
    }
  }
}

TEST(MacosWindows, SurfacesAreRootedWhereThePlatformKeepsThem) {
  Fixture f(scene("surfaces.json"));
  struct Case {
    std::uint8_t scope;
    SurfaceKind surface;
    const char* root_name;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {1, SurfaceKind::Window, "Doc", nullptr},
      {1, SurfaceKind::Focused, "Doc", nullptr},
      {1, SurfaceKind::Sheet, "Save", nullptr},
      {1, SurfaceKind::Alert, "Save", nullptr},
      {1, SurfaceKind::Popover, nullptr, "No open popover in window w-21"},
      {1, SurfaceKind::Menubar, "Menu bar", nullptr},
      {0, SurfaceKind::Menu, "Context", nullptr},
      {1, SurfaceKind::MenuBarExtras, nullptr, "No menu bar extras found"},
      {0, SurfaceKind::Window, nullptr,
       "application snapshot surface is not supported on this platform"},
      {1, SurfaceKind::Desktop, nullptr, "snapshot surface is not supported on this platform"},
  };
  const WindowRecord doc = f.window();
  for (const auto& c : cases) {
    TreeLimits limits = limits_for(5000);
    limits.surface = c.surface;
    auto raw = f.adapter.observe_target(ObservationRequest{c.scope, c.surface, doc}, limits);
    if (c.root_name) {
      ASSERT_TRUE(raw) << surface_kind_name(c.surface) << ": " << raw.error().message;
      EXPECT_EQ(*raw->roots[0].properties.name.get(), c.root_name) << surface_kind_name(c.surface);
    } else {
      ASSERT_FALSE(raw) << surface_kind_name(c.surface);
      EXPECT_EQ(raw.error().message, c.error);
    }
  }
  EXPECT_EQ(f.desktop->retained(), 0);
}

TEST(MacosWindows, AMenuRootIsTheFirstOpenMenuAndAMenuBarMustSayItIsOne) {
  json doc = json::parse(read_fixture("surfaces.json"));
  doc["applications"][0]["menubar"]["children"] = json::parse(R"([
      {"role": "AXMenuBarItem", "title": "File", "selected": true, "children": [
        {"role": "AXMenu", "title": "File", "children": [
          {"role": "AXMenuItem", "title": "New"}, {"role": "AXMenuItem", "title": "Open"}]}]}])");
  Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
  const auto observe = [&](Fixture& in, SurfaceKind surface) {
    TreeLimits limits = limits_for(5000);
    limits.surface = surface;
    return in.adapter.observe_target(ObservationRequest{0, surface, in.window()}, limits);
  };
  // The menu open below the selected menu-bar item comes before the application's other menus.
  auto menu = observe(f, SurfaceKind::Menu);
  ASSERT_TRUE(menu) << menu.error().message;
  EXPECT_EQ(*menu->roots[0].properties.name.get(), "File");
  EXPECT_EQ(menu->roots[0].children.size(), 2u);

  doc["applications"][0]["menubar"]["role"] = "AXGroup";
  Fixture odd(dt::SimulatedDesktop::parse(doc.dump()).value());
  auto bar = observe(odd, SurfaceKind::Menubar);
  ASSERT_FALSE(bar);
  EXPECT_EQ(bar.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(bar.error().message, "Application returned an invalid menu bar root");
  EXPECT_EQ(bar.error().details->at("kind"), "surface_root_invalid");
}

TEST(MacosWindows, RaisingAWindowBringsItAndItsApplicationForward) {
  // Notes' window says whether it is minimized, as activation reads it before it writes.
  json doc = json::parse(read_fixture("two_apps.json"));
  doc["applications"][0]["windows"][0]["tree"] = {{"attributes", {{"AXMinimized", false}}}};
  Fixture f(scene_of(doc));
  const Deadline d = deadline_after_ms(5000).value();
  const WindowRecord draft = f.window(1);
  ASSERT_EQ(draft.id, "w-10");
  ASSERT_TRUE(f.adapter.raise_window(draft, d));
  EXPECT_EQ(f.window(0).id, "w-10");
  EXPECT_TRUE(f.window(0).is_focused);

  const WindowRecord notes = f.window(2);
  ASSERT_EQ(notes.app_name, "Notes");
  ASSERT_TRUE(f.adapter.focus_application_window(
      {static_cast<std::uint32_t>(notes.pid), *notes.process_instance}, d));
  EXPECT_EQ(f.window(0).id, "w-7");
  auto focused = f.adapter.verify_window_focus(d);
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->id, "w-7");
}

TEST(MacosWindows, ShellSurfacesBelongToTheirSystemProcesses) {
  Fixture f(scene("shell.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto dock = f.adapter.shell_surface_owner(SurfaceKind::Dock, d);
  ASSERT_TRUE(dock) << dock.error().message;
  EXPECT_EQ(dock->app_name, "Dock");
  EXPECT_TRUE(dock->id.empty());
  EXPECT_EQ(dock->pid, f.desktop->pid_of("Dock"));
  // SystemUIServer comes later in the owner order, and Control Center has the extras.
  auto extras = f.adapter.shell_surface_owner(SurfaceKind::MenuBarExtras, d);
  ASSERT_TRUE(extras) << extras.error().message;
  EXPECT_EQ(extras->app_name, "Control Center");
  EXPECT_EQ(f.adapter.shell_surface_owner(SurfaceKind::Window, d).error().message,
            "'window' is not a macOS shell surface");
  Fixture none(scene("two_apps.json"));
  EXPECT_EQ(none.adapter.shell_surface_owner(SurfaceKind::Dock, d).error().message,
            "No running process presents the 'dock' surface");
}

TEST(MacosWindows, AMenuThatClosesWhileReadIsReacquiredOnce) {
  {
    Fixture f(scene_with("closing_menus.json", closing({"first"})));
    TreeLimits limits = limits_for(5000);
    limits.surface = SurfaceKind::Menu;
    auto raw =
        f.adapter.observe_target(ObservationRequest{0, SurfaceKind::Menu, f.window()}, limits);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(*raw->roots[0].properties.name.get(), "Second");
  }
  Fixture f(scene_with("closing_menus.json", closing({"first", "second"})));
  TreeLimits limits = limits_for(5000);
  limits.surface = SurfaceKind::Menu;
  auto raw = f.adapter.observe_target(ObservationRequest{0, SurfaceKind::Menu, f.window()}, limits);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(raw.error().details->at("menu_root_reacquired"), true);
  EXPECT_EQ(raw.error().retry, RetryDisposition::Unsafe);
}

}  // namespace
}  // namespace tendril::macos
