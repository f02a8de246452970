#include "tendril/macos/actions/select/select_value.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock/clock.hpp"
#include "common/encoding/ascii.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// A list, two tables, a combo box, pop-up buttons whose menus open on a press (one with an
// item that is named late, one without a value) and a control of no role.
json select_scene() {
  return json::parse(R"({
    "applications": [{"name": "Files", "frontmost": true,
      "windows": [{"number": 9, "title": "Files", "bounds": [0, 0, 800, 600],
        "tree": {"key": "window", "children": [
          {"key": "list", "role": "AXList", "frame": [10, 10, 200, 100], "children": [
            {"key": "open-item", "role": "AXRow", "title": "open", "frame": [10, 10, 200, 20],
             "actions": ["AXPress"], "settable": ["AXSelected"], "selected": false},
            {"key": "save-item", "role": "AXRow", "title": "save", "frame": [10, 30, 200, 20],
             "actions": ["AXPress"], "settable": ["AXSelected"], "selected": false}]},
          {"key": "twice", "role": "AXTable", "frame": [220, 10, 200, 100],
           "settable": ["AXSelectedRows"], "children": [
            {"key": "row1", "role": "AXRow", "frame": [220, 10, 200, 20], "children": [
              {"key": "cell1", "role": "AXCell", "title": "Done", "actions": ["AXPress"]}]},
            {"key": "row2", "role": "AXRow", "frame": [220, 30, 200, 20], "children": [
              {"key": "cell2", "role": "AXCell", "title": "Done", "actions": ["AXPress"]}]}]},
          {"key": "once", "role": "AXTable", "frame": [430, 10, 200, 100],
           "settable": ["AXSelectedRows"], "children": [
            {"key": "row3", "role": "AXRow", "frame": [430, 10, 200, 20], "children": [
              {"key": "cell3", "role": "AXCell", "title": "Done", "actions": ["AXPress"]},
              {"key": "cell4", "role": "AXCell", "title": "done", "actions": ["AXPress"]}]}]},
          {"key": "blurry-list", "role": "AXList", "frame": [10, 120, 200, 40], "children": [
            {"key": "blurry", "role": "AXRow", "title": "save", "actions": ["AXPress"]}]},
          {"key": "combo", "role": "AXComboBox", "value": "", "frame": [10, 170, 200, 22],
           "settable": ["AXValue"], "actions": ["AXShowMenu"]},
          {"key": "exact", "role": "AXComboBox", "value": "", "frame": [220, 170, 200, 22],
           "settable": ["AXValue"], "actions": ["AXShowMenu"]},
          {"key": "popup", "role": "AXPopUpButton", "value": "Open", "frame": [10, 200, 120, 22],
           "actions": ["AXPress"]},
          {"key": "late", "role": "AXPopUpButton", "value": "Now", "frame": [140, 200, 120, 22],
           "actions": ["AXPress"]},
          {"key": "blank", "role": "AXPopUpButton", "frame": [270, 200, 120, 22],
           "actions": ["AXPress"]},
          {"key": "nothing", "frame": [400, 200, 20, 20], "actions": ["AXPress"]}
        ]}}],
      "menus": [
        {"key": "combo-menu", "attributes": {"AXVisible": false}, "children": [
          {"key": "combo-save", "role": "AXMenuItem", "title": "Save", "actions": ["AXPress"]}]},
        {"key": "popup-menu", "attributes": {"AXVisible": false}, "children": [
          {"key": "menu-open", "role": "AXMenuItem", "title": "Open", "actions": ["AXPress"]},
          {"key": "menu-save", "role": "AXMenuItem", "title": "Save", "actions": ["AXPress"]}]},
        {"key": "late-menu", "attributes": {"AXVisible": false}, "children": [
          {"key": "menu-now", "role": "AXMenuItem", "title": "Now", "actions": ["AXPress"]},
          {"key": "menu-later", "role": "AXMenuItem", "actions": ["AXPress"]}]},
        {"key": "blank-menu", "attributes": {"AXVisible": false}, "children": [
          {"key": "menu-plain", "role": "AXMenuItem", "title": "Plain", "actions": ["AXPress"]}]}
      ],
      "behaviours": [
        {"element": "combo", "action": "set:AXValue",
         "set": {"element": "combo", "attribute": "AXValue", "value": "save"}},
        {"element": "combo", "action": "AXShowMenu",
         "set": {"element": "combo-menu", "attribute": "AXVisible", "value": true}},
        {"element": "combo-save", "action": "AXPress",
         "set": {"element": "combo-menu", "attribute": "AXVisible", "value": false}},
        {"element": "popup", "action": "AXPress",
         "set": {"element": "popup-menu", "attribute": "AXVisible", "value": true}},
        {"element": "menu-save", "action": "AXPress",
         "set": {"element": "popup-menu", "attribute": "AXVisible", "value": false}},
        {"element": "menu-save", "action": "AXPress",
         "set": {"element": "popup", "attribute": "AXValue", "value": "Save"}},
        {"element": "late", "action": "AXPress",
         "set": {"element": "late-menu", "attribute": "AXVisible", "value": true}},
        {"element": "late", "action": "AXPress", "delay_ms": 200,
         "set": {"element": "menu-later", "attribute": "AXTitle", "value": "Later"}},
        {"element": "menu-later", "action": "AXPress",
         "set": {"element": "late-menu", "attribute": "AXVisible", "value": false}},
        {"element": "menu-later", "action": "AXPress",
         "set": {"element": "late", "attribute": "AXValue", "value": "Later"}},
        {"element": "blank", "action": "AXPress",
         "set": {"element": "blank-menu", "attribute": "AXVisible", "value": true}},
        {"element": "menu-plain", "action": "AXPress",
         "set": {"element": "blank-menu", "attribute": "AXVisible", "value": false}}
      ]}],
    "scripts": [{"element": "blurry", "call": "copy", "name": "AXTitle",
                 "steps": [{"error": -25204, "times": 50}]}]})");
}

// The scene on a test clock, so that the polls and the late menu item pass at once.
struct SelectFixture : Fixture {
  explicit SelectFixture(const json& doc = select_scene()) : Fixture(scene_of(doc)) {}
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock scoped{clock};
  Platform platform{*desktop, *dt::system_process_table()};
  dt::AxRef at(std::string_view key) { return desktop->element(key); }
  Deadline deadline(std::uint64_t ms = 5000) { return deadline_after_ms(ms).value(); }
  AdapterResult<bool> select(std::string_view key, std::string_view text, std::uint64_t ms = 5000) {
    return select_value(platform, at(key), text, deadline(ms));
  }
  std::vector<std::string> presses() const { return presses_of(*desktop); }
  bool wrote(std::string_view entry) const {
    const auto all = desktop->performed_actions();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
};

std::string error_json(const AdapterError& e) {
  return json{{"code", error_code_name(e.code)},
              {"message", e.message},
              {"suggestion", e.suggestion.value_or("")},
              {"cause", e.cause.value_or("")},
              {"details", e.details.value_or(json())}}
      .dump();
}

TEST(MacosSelectValue, CollectionsMatchTheItemIgnoringAsciiCaseAndRefuseTwoItems) {
  SelectFixture f;
  auto listed = f.select("list", "Save");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(*listed);
  EXPECT_EQ(f.desktop->attribute("save-item", "AXSelected"), dt::AxValue{true});
  EXPECT_EQ(f.desktop->attribute("open-item", "AXSelected"), dt::AxValue{false});

  // Two rows each hold a "Done" cell: nothing is selected.
  auto twice = f.select("twice", "done");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(twice.error().message, "More than one collection item matched the requested value");
  EXPECT_EQ(twice.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_FALSE(f.wrote("twice:set AXSelectedRows"));

  // Both matches of one row stand for that row.
  auto once = f.select("once", "DONE");
  ASSERT_TRUE(once) << once.error().message;
  EXPECT_TRUE(*once);
  EXPECT_EQ(f.desktop->attribute("once", "AXSelectedRows"),
            (dt::AxValue{dt::AxArray{{dt::AxValue{f.at("row3")}}}}));

  auto missing = f.select("list", "Close");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::ElementNotFound);
  EXPECT_EQ(missing.error().message, "No collection item matched the requested value (5 chars)");
  EXPECT_TRUE(f.presses().empty());
}

TEST(MacosSelectValue, UnreadableEvidenceAndUnsupportedRolesAreRefused) {
  SelectFixture f;
  auto blurry = f.select("blurry-list", "save");
  ASSERT_FALSE(blurry);
  EXPECT_EQ(blurry.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(blurry.error().message, "Selection candidate evidence was incomplete");
  EXPECT_EQ(blurry.error().details->at("kind"), "selection_evidence");
  EXPECT_EQ(blurry.error().details->at("phase"), "name_unknown");
  EXPECT_EQ(blurry.error().details->at("complete"), false);
  EXPECT_TRUE(blurry.error().details->at("query_stats").is_object());

  auto none = f.select("nothing", "save");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(none.error().message, "Select is not supported on role 'unknown'");
  EXPECT_EQ(none.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.presses().empty());
}

TEST(MacosSelectValue, TheNodeBudgetHoldsForCollectionsWhileAMenuSearchStopsAtItsFirstMatch) {
  json doc = select_scene();
  json items = json::array();
  items.push_back(
      {{"key", "first"}, {"role", "AXRow"}, {"title", "Save"}, {"actions", {"AXPress"}}});
  for (int i = 1; i < 2048; ++i) items.push_back({{"role", "AXStaticText"}});
  doc["applications"][0]["windows"][0]["tree"]["children"].push_back(
      {{"key", "big"}, {"role", "AXList"}, {"children", items}});
  SelectFixture f(doc);
  // The item comes first, but the search must still rule out a second one.
  auto big = f.select("big", "save");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(big.error().message, "Select search exceeded its accessibility-node budget");
  EXPECT_EQ(big.error().details,
            (json{{"kind", "select_node_limit"}, {"limit", 2048}, {"complete", false}}));
  EXPECT_FALSE(f.wrote("first:set AXSelected"));

  const auto before = f.desktop->calls().size();
  auto first =
      find_collection_item(*f.desktop, f.at("big"), "SAVE", f.deadline(), ItemSearch::Menu);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, f.at("first"));
  // Two nodes were read, not the list's 2,048 others.
  EXPECT_LT(f.desktop->calls().size() - before, 100u);
}

TEST(MacosSelectValue, AComboBoxNeedsTheExactTextBackOrGoesThroughItsMenu) {
  SelectFixture f;
  // "save" comes back for "Save": the menu is opened and its item pressed.
  auto combo = f.select("combo", "Save");
  ASSERT_TRUE(combo) << combo.error().message;
  EXPECT_TRUE(*combo);
  EXPECT_TRUE(f.wrote("combo:set AXValue"));
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"combo:AXShowMenu", "combo-save:AXPress"}));

  // The same bytes back: verified without a menu.
  auto exact = f.select("exact", "Save");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_TRUE(*exact);
  EXPECT_EQ(f.desktop->attribute("exact", "AXValue"), dt::AxValue{dt::to_utf16("Save")});
  EXPECT_EQ(f.presses().size(), 2u);
}

TEST(MacosSelectValue, PopUpButtonsOpenTheirMenuPressTheItemAndWaitForItToClose) {
  SelectFixture f;
  auto popup = f.select("popup", "save");
  ASSERT_TRUE(popup) << popup.error().message;
  EXPECT_TRUE(*popup);
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"popup:AXPress", "menu-save:AXPress"}));

  // An item named only 200 ms after the menu opened is still found.
  const auto started = f.clock.now();
  auto late = f.select("late", "later");
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_TRUE(*late);
  EXPECT_GE(f.clock.now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(f.presses().back(), "menu-later:AXPress");

  // Without a value to read back, the menu closing is the proof.
  auto blank = f.select("blank", "Plain");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_TRUE(*blank);
  EXPECT_EQ(f.presses().back(), "menu-plain:AXPress");
}

TEST(MacosSelectValue, AMenuAlreadyOpenIsNeverReused) {
  SelectFixture f;
  f.desktop->set_attribute("blank-menu", "AXVisible", dt::AxValue{true});
  auto refused = f.select("popup", "save");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(refused.error().message, "Select refused to reuse a menu that was already open");
  EXPECT_EQ(refused.error().suggestion, "Dismiss the open menu and retry select.");
  EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(f.presses().empty());
}

TEST(MacosSelectValue, AFailedSelectClosesItsMenuAndTheNextTwoAnswerRight) {
  enum class Closes { ByCancel, ByEscape, Never };
  for (const Closes closes : {Closes::ByCancel, Closes::ByEscape, Closes::Never}) {
    SCOPED_TRACE(static_cast<int>(closes));
    json doc = select_scene();
    json& app = doc["applications"][0];
    json& behaviours = app["behaviours"];
    auto hides_menu = [](const char* element, const char* action) {
      return json{
          {"element", element},
          {"action", action},
          {"set", {{"element", "popup-menu"}, {"attribute", "AXVisible"}, {"value", false}}}};
    };
    behaviours.push_back(hides_menu("menu-open", "AXPress"));
    behaviours.push_back(
        {{"element", "menu-open"},
         {"action", "AXPress"},
         {"set", {{"element", "popup"}, {"attribute", "AXValue"}, {"value", "Open"}}}});
    if (closes == Closes::ByCancel) {
      app["menus"][1]["actions"] = {"AXCancel"};
      behaviours.push_back(hides_menu("popup-menu", "AXCancel"));
    }
    // Escape reaches the focused element, as a menu tracking the keyboard takes it.
    app["windows"][0]["tree"]["children"][6]["focused"] = true;
    if (closes == Closes::ByEscape) behaviours.push_back(hides_menu("popup", "key:53"));
    SelectFixture f(doc);

    auto missing = f.select("popup", "Missing", 300);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::Timeout);
    EXPECT_EQ(missing.error().details->at("kind"), "select_menu_item_not_found");
    EXPECT_EQ(missing.error().delivery, DispatchDisposition::DeliveredUnverified);
    if (closes == Closes::Never) {
      EXPECT_EQ(missing.error().details->at("menu_closed"), false);
      EXPECT_EQ(f.desktop->attribute("popup-menu", "AXVisible"), dt::AxValue{true});
      // Escape was tried too, as a key to the process.
      EXPECT_EQ(f.desktop->events().size(), 2u);
      continue;
    }
    EXPECT_FALSE(missing.error().details->contains("menu_closed"));
    EXPECT_EQ(f.desktop->attribute("popup-menu", "AXVisible"), dt::AxValue{false});
    EXPECT_EQ(f.desktop->events().size(), closes == Closes::ByEscape ? 2u : 0u);

    auto save = f.select("popup", "Save");
    ASSERT_TRUE(save) << save.error().message;
    EXPECT_TRUE(*save);
    EXPECT_EQ(f.desktop->attribute("popup", "AXValue"), dt::AxValue{dt::to_utf16("Save")});
    auto open = f.select("popup", "Open");
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_TRUE(*open);
    EXPECT_EQ(f.desktop->attribute("popup", "AXValue"), dt::AxValue{dt::to_utf16("Open")});
  }
}

TEST(MacosSelectValue, NoErrorCarriesTheRequestedText) {
  constexpr std::string_view kText = "Quarterly Report Zeta";
  SelectFixture f;
  std::vector<AdapterError> errors;
  for (std::string_view key : {"list", "twice", "nothing", "blurry-list"}) {
    auto r = f.select(key, kText);
    ASSERT_FALSE(r) << key;
    errors.push_back(r.error());
  }
  // The menu opens but never shows the item: the search runs out of time.
  auto unseen = f.select("popup", kText, 300);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().code, ErrorCode::Timeout);
  EXPECT_EQ(unseen.error().details->at("kind"), "select_menu_item_not_found");
  EXPECT_EQ(unseen.error().details->at("requested_chars"), kText.size());
  EXPECT_EQ(unseen.error().delivery, DispatchDisposition::DeliveredUnverified);
  errors.push_back(unseen.error());
  f.desktop->set_attribute("popup-menu", "AXVisible", dt::AxValue{true});
  auto open = f.select("popup", kText);
  ASSERT_FALSE(open);
  errors.push_back(open.error());
  for (const AdapterError& e : errors) {
    const std::string text = pelto::encoding::ascii_lower(error_json(e));
    EXPECT_EQ(text.find("quarterly"), std::string::npos) << text;
    EXPECT_EQ(text.find("zeta"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tendril::macos
