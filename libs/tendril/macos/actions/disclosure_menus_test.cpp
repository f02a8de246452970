#include "tendril/macos/actions/disclosure_menus.hpp"

#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// Outline rows in each expanded state, a table whose rows open a context menu, a group whose
// child does, and a second window whose menu button acts on the selected items.
json menu_scene() {
  return json::parse(R"({
    "applications": [{"name": "Finder", "frontmost": true,
      "windows": [
        {"number": 3, "title": "Files", "bounds": [0, 0, 800, 600],
         "tree": {"key": "window", "children": [
          {"key": "outline", "role": "AXOutline", "frame": [10, 10, 300, 200], "children": [
            {"key": "open-row", "role": "AXRow", "expanded": true, "frame": [10, 10, 300, 20],
             "actions": ["AXExpand", "AXCollapse"]},
            {"key": "shut-row", "role": "AXRow", "expanded": false, "frame": [10, 30, 300, 20],
             "actions": ["AXPress"]},
            {"key": "stuck-row", "role": "AXRow", "expanded": false, "frame": [10, 50, 300, 20],
             "actions": ["AXExpand"]},
            {"key": "plain", "role": "AXGroup", "frame": [10, 70, 300, 20],
             "actions": ["AXPress"]}]},
          {"key": "table", "role": "AXTable", "frame": [10, 220, 300, 200], "children": [
            {"key": "file-row", "role": "AXRow", "frame": [10, 220, 300, 20],
             "settable": ["AXSelected"], "selected": false, "actions": ["AXShowMenu"],
             "children": [{"key": "file-cell", "role": "AXCell", "frame": [10, 220, 100, 20]}]},
            {"key": "quiet-row", "role": "AXRow", "frame": [10, 240, 300, 20],
             "settable": ["AXSelected"], "selected": false}]},
          {"key": "holder", "role": "AXGroup", "frame": [320, 10, 200, 100], "children": [
            {"key": "label", "role": "AXStaticText", "value": "Notes"},
            {"key": "icon", "role": "AXImage", "actions": ["AXShowMenu"]}]}
         ]}},
        {"number": 4, "title": "Browser", "bounds": [0, 0, 800, 600],
         "tree": {"key": "browser", "children": [
          {"key": "items", "role": "AXTable", "frame": [10, 10, 300, 200], "children": [
            {"key": "item-row", "role": "AXRow", "frame": [10, 10, 300, 20],
             "settable": ["AXSelected"], "selected": false}]},
          {"key": "gear", "role": "AXMenuButton", "title": "Action", "frame": [320, 10, 30, 20],
           "attributes": {"AXHelp": "Perform tasks with the Selected Items"},
           "actions": ["AXPress"]}
         ]}}],
      "menus": [{"key": "context", "attributes": {"AXVisible": false}, "children": [
        {"key": "copy", "role": "AXMenuItem", "title": "Copy", "actions": ["AXPress"]}]}],
      "behaviours": [
        {"element": "shut-row", "action": "AXPress",
         "set": {"element": "shut-row", "attribute": "AXExpanded", "value": true}},
        {"element": "file-row", "action": "AXShowMenu",
         "set": {"element": "context", "attribute": "AXVisible", "value": true}},
        {"element": "icon", "action": "AXShowMenu",
         "set": {"element": "context", "attribute": "AXVisible", "value": true}},
        {"element": "gear", "action": "AXPress",
         "set": {"element": "context", "attribute": "AXVisible", "value": true}}
      ]}]})");
}

struct MenuFixture : Fixture {
  explicit MenuFixture(const json& doc = menu_scene()) : Fixture(scene_of(doc)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  Platform platform{*desktop, *dt::system_process_table()};
  dt::AxRef at(std::string_view key) { return desktop->element(key); }
  Deadline deadline() { return deadline_after_ms(5000).value(); }
  void close_menu() { desktop->set_attribute("context", "AXVisible", dt::AxValue{false}); }
  std::vector<std::string> presses() const { return presses_of(*desktop); }
};

TEST(MacosDisclosure, TheStateIsReadFirstAndTheChangeWatched) {
  MenuFixture f;
  auto already = set_disclosure_state(*f.desktop, f.at("open-row"), true, f.deadline());
  ASSERT_TRUE(already) << already.error().message;
  EXPECT_EQ(*already, ChainStepOutcome::AlreadySatisfied);
  EXPECT_TRUE(f.desktop->performed_actions().empty());

  // Neither AXExpand nor a settable AXExpanded: a row known to be collapsed is pressed.
  auto pressed = set_disclosure_state(*f.desktop, f.at("shut-row"), true, f.deadline());
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ(*pressed, ChainStepOutcome::Verified);
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"shut-row:AXPress"}));

  // AXExpand that changes nothing is reported once the 200 ms are over.
  const auto started = f.clock.now();
  auto stuck = set_disclosure_state(*f.desktop, f.at("stuck-row"), true, f.deadline());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(stuck.error().message,
            "Disclosure action completed but the requested expanded state was not observed");
  EXPECT_EQ(stuck.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_GE(f.clock.now() - started, std::chrono::milliseconds(200));
}

TEST(MacosDisclosure, AControlWithoutAReadableStateExhaustsTheChain) {
  MenuFixture f;
  ActionChain chain{{disclosure_step(*f.desktop, true)},
                    "Target a control with a readable expandable state.",
                    false};
  auto r = run_value_write_chain(f.platform, f.at("plain"), chain,
                                 ChainContext{f.deadline(), {}, {}}, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "All chain steps exhausted");
  EXPECT_EQ(r.error().suggestion, "Target a control with a readable expandable state.");
  EXPECT_EQ(r.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.desktop->performed_actions().empty());
}

TEST(MacosContextMenu, ShowMenuWaitsForTheMenuAndNeverOpensASecond) {
  MenuFixture f;
  auto shown = show_menu(*f.desktop, f.at("file-row"), f.deadline());
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(*shown, ChainStepOutcome::Verified);
  auto again = show_menu(*f.desktop, f.at("icon"), f.deadline());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ChainStepOutcome::NotApplicable);
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"file-row:AXShowMenu"}));

  // Selected first, then asked for its menu.
  f.close_menu();
  auto selected = select_then_show_menu(*f.desktop, f.at("file-row"), f.deadline());
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, ChainStepOutcome::Verified);
  EXPECT_EQ(f.desktop->attribute("file-row", "AXSelected"), dt::AxValue{true});
}

TEST(MacosContextMenu, TheSelectedItemsMenuButtonIsSearchedInTheItemsWindow) {
  MenuFixture f;
  auto found = selected_items_menu(*f.desktop, f.at("item-row"), f.deadline());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, ChainStepOutcome::Verified);
  EXPECT_EQ(f.desktop->attribute("item-row", "AXSelected"), dt::AxValue{true});
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"gear:AXPress"}));

  // The first window has no such button: its whole tree is searched for nothing.
  f.close_menu();
  auto none = selected_items_menu(*f.desktop, f.at("quiet-row"), f.deadline());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, ChainStepOutcome::NotApplicable);
  const auto calls = f.desktop->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const dt::AxCallRecord& c) {
    return c.element == f.at("icon").id() && c.name == "AXRole";
  }));
  EXPECT_EQ(f.presses().size(), 1u);
}

TEST(MacosContextMenu, TheSearchStopsPastItsNodeBudget) {
  json doc = menu_scene();
  // The window, the row and 2,047 others: one node more than the search may visit.
  json children = json::array(
      {{{"key", "big-row"}, {"role", "AXRow"}, {"settable", {"AXSelected"}}, {"selected", false}}});
  for (int i = 0; i < 2047; ++i) children.push_back({{"role", "AXGroup"}});
  doc["applications"][0]["windows"].push_back({{"number", 5},
                                               {"title", "Big"},
                                               {"bounds", {0, 0, 800, 600}},
                                               {"tree", {{"key", "big"}, {"children", children}}}});
  MenuFixture f(doc);
  auto r = selected_items_menu(*f.desktop, f.at("big-row"), f.deadline());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(r.error().message, "Selected-items menu search exceeded its accessibility-node budget");
  EXPECT_EQ(
      r.error().details,
      (json{{"kind", "selected_items_menu_node_limit"}, {"limit", 2048}, {"complete", false}}));
}

TEST(MacosContextMenu, TheChainOfMenuStepsReachesAChildsMenu) {
  MenuFixture f;
  ActionChain chain{context_menu_steps(*f.desktop), "", false};
  auto r = run_value_write_chain(f.platform, f.at("holder"), chain,
                                 ChainContext{f.deadline(), {}, {}}, false, false);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> labels;
  for (const auto& step : *r) labels.push_back(step.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"show_menu", "select_then_show_menu",
                                              "selected_items_menu", "child_show_menu"}));
  EXPECT_EQ(r->back().verified, true);
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"icon:AXShowMenu"}));

  // A cell's menu is its row's.
  f.close_menu();
  auto up = ancestor_show_menu(*f.desktop, f.at("file-cell"), f.deadline());
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(*up, ChainStepOutcome::Verified);
  EXPECT_EQ(f.presses().back(), "file-row:AXShowMenu");
}

}  // namespace
}  // namespace tendril::macos
