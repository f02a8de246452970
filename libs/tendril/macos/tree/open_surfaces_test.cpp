#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosSurfaces, TheOpenMenusAndTheFocusedWindowsSurfacesAreListed) {
  const auto target_of = [](Fixture& f) {
    const WindowRecord w = f.window();
    return ProcessTarget{static_cast<std::uint32_t>(w.pid), w.process_instance.value_or("")};
  };
  const Deadline d = deadline_after_ms(5000).value();
  {
    Fixture f(scene("surfaces.json"));
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    const std::vector<ReportSurface> want{
        {"app/menus/0", "context_menu", "Context", 1, {}},
        {"focused-window/children/0", "sheet", "Save", std::nullopt, {}}};
    EXPECT_EQ(*surfaces, want);
  }
  {
    // Every menu below a selected menu-bar item wins over the application's other menus.
    json doc = json::parse(read_fixture("surfaces.json"));
    doc["applications"][0]["menubar"]["children"] = json::parse(R"([
        {"role": "AXMenuBarItem", "title": "Apple"},
        {"role": "AXMenuBarItem", "title": "File", "selected": true, "children": [
          {"role": "AXMenu", "description": "File menu", "children": [
            {"role": "AXMenuItem", "title": "New"}, {"role": "AXMenuItem", "title": "Open"}]}]}])");
    Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    ASSERT_EQ(surfaces->size(), 2u);
    EXPECT_EQ(surfaces->front(),
              (ReportSurface{"app/menubar/children/1/children/0", "menu", "File menu", 2, {}}));
  }
  {
    // A context menu below the focused element is found by the visible-menu search.
    json doc = json::parse(read_fixture("surfaces.json"));
    doc["applications"][0].erase("menus");
    doc["applications"][0]["windows"][0]["tree"]["children"][0]["children"][0]["children"] =
        json::parse(R"([{"role": "AXGroup", "children": [{"role": "AXMenu", "title": "Spelling",
            "attributes": {"AXVisible": true}}]}])");
    Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    EXPECT_EQ(surfaces->front(),
              (ReportSurface{
                  "app/focused-element/children/0/children/0", "context_menu", "Spelling", 0, {}}));
  }
  {
    Fixture f(scene_with("closing_menus.json", closing({"first"})));
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    EXPECT_EQ(surfaces->at(0).title, "Second");
  }
  Fixture f(scene_with("closing_menus.json", closing({"first", "second"})));
  const ProcessTarget target = target_of(f);
  auto closed = f.adapter.focused_window_surface(target, d);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(closed.error().details->at("menu_root_reacquired"), true);

  EXPECT_EQ(f.adapter.focused_window_surface({0, target.instance}, d).error().code,
            ErrorCode::InvalidArgs);
  auto [secs, micros] = parse_token_parts(target.instance);
  const ProcessTarget other{target.pid,
                            fmt::format("{}{}:{}", kProcessTokenPrefix, secs + 1, micros)};
  EXPECT_EQ(f.adapter.focused_window_surface(other, d).error().code, ErrorCode::StaleRef);
}

TEST(MacosSurfaces, AWindowTooLargeForTheMenuSearchFailsAtOnce) {
  // No menu is open and the window holds more elements than one visible-menu search may take.
  json doc = json::parse(read_fixture("surfaces.json"));
  doc["applications"][0].erase("menus");
  json& children = doc["applications"][0]["windows"][0]["tree"]["children"];
  for (int i = 0; i < 2100; ++i)
    children.push_back({{"role", "AXStaticText"}, {"value", fmt::format("row {}", i)}});
  Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
  const WindowRecord w = f.window();
  auto surfaces = f.adapter.focused_window_surface(
      {static_cast<std::uint32_t>(w.pid), w.process_instance.value_or("")},
      deadline_after_ms(20'000).value());
  ASSERT_FALSE(surfaces);
  EXPECT_EQ(surfaces.error().code, ErrorCode::AppUnresponsive);
  const json& details = *surfaces.error().details;
  EXPECT_EQ(details.at("kind"), "surface_search_limit");
  EXPECT_EQ(details.at("retryable"), true);
  // Retried attempts would walk the same nodes again until the deadline and say it elapsed.
  EXPECT_FALSE(details.contains("deadline_elapsed")) << details.dump();
}

}  // namespace
}  // namespace tendril::macos
