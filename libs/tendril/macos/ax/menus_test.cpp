#include "tendril/macos/ax/menus.hpp"

#include <gtest/gtest.h>

#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosNativeMenus, OnlyTheApplicationsOwnMenuBarMenusAreNative) {
  Fixture f(scene("native_menus.json"));
  const Deadline d = deadline_after_ms(5000).value();
  struct Case {
    const char* key;
    std::vector<const char*> chain;  // empty: not native
  };
  const Case cases[] = {
      {"file", {"bar"}},
      {"open", {"file-menu", "file", "bar"}},
      {"report",
       {"projects-menu", "projects", "recent-menu", "recent", "file-menu", "file", "bar"}},
      {"copy", {}},       // a context menu reaches the application without a menu bar
      {"stray", {}},      // below a menu bar that is not the application's
      {"file-menu", {}},  // a menu itself
      {"bar", {}},        // the menu bar itself
      {"field", {}},
      {"status", {}},  // the extras menu bar is not the application's menu bar
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto menus = f.adapter.native_menu_ancestry(to_handle(f.desktop->element(c.key)), d);
    ASSERT_TRUE(menus) << menus.error().message;
    std::vector<std::uint64_t> ids, expected;
    for (const NativeHandle& h : *menus) ids.push_back(MacosAdapter::element_of(h)->id());
    for (const char* key : c.chain) expected.push_back(f.desktop->element(key).id());
    EXPECT_EQ(ids, expected);
  }
  EXPECT_EQ(f.desktop->retained(), 0);
}

// A context menu `levels` menus and items deep, with "deep" at its end.
std::shared_ptr<dt::SimulatedDesktop> nested_menus(int levels) {
  json chain = {{"key", "deep"}, {"role", "AXMenuItem"}, {"title", "Deep"}};
  for (int i = 1; i < levels; ++i) {
    chain = {{"role", i % 2 == 1 ? "AXMenu" : "AXMenuItem"}, {"children", json::array({chain})}};
  }
  json doc = json::parse(read_fixture("native_menus.json"));
  doc["applications"][0]["menus"] = json::array({chain});
  return scene_of(doc);
}

TEST(MacosNativeMenus, SixtyFourLevelsWithAFurtherParentExceedTheBudget) {
  const Deadline d = deadline_after_ms(5000).value();
  {
    Fixture f(nested_menus(63));
    auto menus = f.adapter.native_menu_ancestry(to_handle(f.desktop->element("deep")), d);
    ASSERT_TRUE(menus) << menus.error().message;
    EXPECT_TRUE(menus->empty());
  }
  Fixture f(nested_menus(64));
  auto menus = f.adapter.native_menu_ancestry(to_handle(f.desktop->element("deep")), d);
  ASSERT_FALSE(menus);
  EXPECT_EQ(menus.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(menus.error().message, "Native menu ancestry exceeded its observation budget");
  EXPECT_EQ(menus.error().details, (json{{"complete", false}, {"kind", "menu_ancestry_limit"}}));
}

TEST(MacosNativeMenus, StatusItemsSitInTheExtrasMenuBar) {
  Fixture f(scene("native_menus.json"));
  auto& ax = *f.desktop;
  const Instant until = ax_deadline_from_budget(deadline_after_ms(5000).value()).value();
  auto extras = read_extras_menu_bar(ax, ax.pid_of("Editor"), until);
  ASSERT_TRUE(extras && *extras);
  EXPECT_EQ(**extras, ax.element("extras"));
  EXPECT_TRUE(parent_is_extras_menu_bar(ax, ax.element("status"), until));
  EXPECT_FALSE(parent_is_extras_menu_bar(ax, ax.element("open"), until));
  // An application without one, and an element that vanished, are simply not in it.
  auto none = read_extras_menu_bar(ax, ax.pid_of("Plain"), until);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(parent_is_extras_menu_bar(ax, ax.element("plain-button"), until));
  f.desktop->kill_element("status");
  EXPECT_FALSE(parent_is_extras_menu_bar(ax, ax.element("status"), until));
}

}  // namespace
}  // namespace tendril::macos
