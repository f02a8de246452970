#include "tendril/macos/actions/toggles.hpp"

#include <gtest/gtest.h>

#include "tendril/macos/actions/toggle_state.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

json toggle_scene() {
  return json::parse(R"({
    "applications": [{"name": "Prefs", "frontmost": true,
      "windows": [{"number": 4, "title": "Prefs", "bounds": [0, 0, 600, 500],
        "tree": {"key": "window", "children": [
          {"key": "box", "role": "AXCheckBox", "value": 0, "frame": [10, 10, 20, 20],
           "actions": ["AXPress"]},
          {"key": "wordy", "role": "AXCheckBox", "value": "mixed", "frame": [40, 10, 20, 20]},
          {"key": "name", "role": "AXTextField", "value": "x", "frame": [10, 40, 100, 20]},
          {"key": "radio", "role": "AXRadioButton", "value": 0, "frame": [10, 70, 20, 20],
           "actions": ["AXPress"]},
          {"key": "table", "role": "AXTable", "frame": [10, 100, 300, 200],
           "settable": ["AXSelectedRows"], "children": [
             {"key": "row", "role": "AXRow", "frame": [10, 100, 300, 20]}]},
          {"key": "stubborn", "role": "AXTable", "frame": [10, 320, 300, 100],
           "settable": ["AXSelectedRows"], "children": [
             {"key": "row2", "role": "AXRow", "frame": [10, 320, 300, 20]}]},
          {"key": "list", "role": "AXList", "frame": [320, 100, 200, 200], "children": [
             {"key": "item", "role": "AXRow", "frame": [320, 100, 200, 20], "children": [
               {"key": "item-button", "role": "AXButton", "frame": [320, 100, 20, 20],
                "actions": ["AXPress"]}]}]}
        ]}}],
      "behaviours": [
        {"element": "radio", "action": "AXPress",
         "set": {"element": "radio", "attribute": "AXValue", "value": 1}},
        {"element": "stubborn", "action": "set:AXSelectedRows",
         "set": {"element": "stubborn", "attribute": "AXSelectedRows", "value": []}}
      ]}]})");
}

struct ToggleFixture : Fixture {
  explicit ToggleFixture(const json& doc = toggle_scene()) : Fixture(scene_of(doc)) {}
  Platform platform{*desktop, *dt::system_process_table()};
  dt::AxRef at(std::string_view key) { return desktop->element(key); }
  static Deadline deadline() { return deadline_after_ms(5000).value(); }
  std::vector<std::string> presses() const { return presses_of(*desktop); }
};

TEST(MacosCheckedState, WordsAndNumbersReadAsCheckedStates) {
  ToggleFixture f;
  struct Case {
    dt::AxValue value;
    Tristate state;
  };
  for (const Case& c : {Case{dt::AxValue{dt::to_utf16("unchecked")}, Tristate::False},
                        Case{dt::AxValue{dt::to_utf16("UnChecked")}, Tristate::False},
                        Case{dt::AxValue{dt::to_utf16("mixed")}, Tristate::Unknown},
                        Case{dt::AxValue{std::int64_t{1}}, Tristate::True},
                        Case{dt::AxValue{false}, Tristate::False}}) {
    f.desktop->set_attribute("wordy", "AXValue", c.value);
    auto state = read_checked_state(*f.desktop, f.at("wordy"), f.deadline());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.state);
  }
}

TEST(MacosCheckedState, TheWaitEndsOnTheWantedStateTheWindowOrTheDeadline) {
  ToggleFixture f;
  f.desktop->set_attribute("box", "AXValue", dt::AxValue{std::int64_t{1}});
  auto at_once = wait_for_checked_state(*f.desktop, f.at("box"), f.deadline(), true);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(*at_once, Tristate::True);
  // Stays true: the window ends and the last state read is returned.
  auto missed = wait_for_checked_state(*f.desktop, f.at("box"), f.deadline(), false);
  ASSERT_TRUE(missed);
  EXPECT_EQ(*missed, Tristate::True);
  auto late = wait_for_checked_state(*f.desktop, f.at("box"), deadline_after_ms(60).value(), false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(late.error().details, (json{{"verification", "action_deadline_elapsed"}}));
}

TEST(MacosToggles, CheckAndUncheckRefuseWhatTheyCannotDoAndSendNothingWhenDone) {
  ToggleFixture f;
  f.desktop->set_attribute("box", "AXValue", dt::AxValue{std::int64_t{1}});
  auto already = set_checked_state(f.platform, f.at("box"), true, false, false, f.deadline());
  ASSERT_TRUE(already) << already.error().message;
  ASSERT_EQ(already->size(), 1u);
  EXPECT_EQ((*already)[0].label, "AlreadyInState");
  EXPECT_EQ((*already)[0].outcome, StepOutcome::Skipped);
  EXPECT_EQ((*already)[0].verified, true);
  EXPECT_TRUE(f.presses().empty());

  auto field = toggle_element(f.platform, f.at("name"), false, false, f.deadline());
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(field.error().message, "Toggle not supported on role 'textfield'");

  // A radio button is checked by pressing it; it is never unchecked directly.
  auto checked = set_checked_state(f.platform, f.at("radio"), true, false, false, f.deadline());
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_EQ(checked->size(), 1u);
  EXPECT_EQ((*checked)[0].label, "AXPress");
  EXPECT_EQ((*checked)[0].verified, true);
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"radio:AXPress"}));
  auto uncheck = set_checked_state(f.platform, f.at("radio"), false, false, false, f.deadline());
  ASSERT_FALSE(uncheck);
  EXPECT_EQ(uncheck.error().message, "a radio button cannot be unchecked directly");
  EXPECT_EQ(uncheck.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(f.presses().size(), 1u);
}

TEST(MacosToggles, AToggleNeedsANewValueThatHolds) {
  ToggleFixture f;
  auto toggled = toggle_element(f.platform, f.at("box"), false, false, f.deadline());
  ASSERT_TRUE(toggled) << toggled.error().message;
  ASSERT_EQ(toggled->size(), 1u);
  EXPECT_EQ((*toggled)[0].label, "AXPress");
  EXPECT_EQ((*toggled)[0].verified, true);
  EXPECT_EQ(f.desktop->attribute("box", "AXValue"), (dt::AxValue{std::int64_t{1}}));
}

TEST(MacosSelection, AnItemIsSelectedThroughItsContainerAndTheSelectionIsReadBack) {
  ToggleFixture f;
  auto row = select_within_container(*f.desktop, f.at("row"), f.deadline());
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row, ChainStepOutcome::Verified);
  EXPECT_EQ(f.desktop->attribute("table", "AXSelectedRows"),
            (dt::AxValue{dt::AxArray{{dt::AxValue{f.at("row")}}}}));

  auto unseen = select_within_container(*f.desktop, f.at("row2"), f.deadline());
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().message, "Selection was delivered but its effect could not be verified");
  EXPECT_EQ(unseen.error().delivery, DispatchDisposition::DeliveredUnverified);

  // An item its list already selects is not activated again through its children.
  f.desktop->set_attribute("list", "AXSelectedChildren",
                           dt::AxValue{dt::AxArray{{dt::AxValue{f.at("item")}}}});
  f.desktop->set_attribute("item", "AXSelected", dt::AxValue{false});
  auto selected = activate_descendant(*f.desktop, f.at("item"), f.deadline());
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, ChainStepOutcome::NotApplicable);
  EXPECT_TRUE(f.presses().empty());
  // Otherwise its first child is pressed.
  f.desktop->set_attribute("list", "AXSelectedChildren", dt::AxValue{dt::AxArray{}});
  auto pressed = activate_descendant(*f.desktop, f.at("item"), f.deadline());
  ASSERT_TRUE(pressed);
  EXPECT_EQ(f.presses(), (std::vector<std::string>{"item-button:AXPress"}));
}

// A checkbox whose presses change its value late: after `delays` (ms), to the values given.
json late_box(std::vector<std::pair<int, int>> changes) {
  json doc = toggle_scene();
  auto& app = doc["applications"][0];
  app["windows"][0]["tree"]["children"].push_back({{"key", "late"},
                                                   {"role", "AXCheckBox"},
                                                   {"value", 0},
                                                   {"frame", {400, 10, 20, 20}},
                                                   {"actions", {"AXPress"}}});
  for (auto [delay, value] : changes) {
    app["behaviours"].push_back(
        {{"element", "late"},
         {"action", "AXPress"},
         {"delay_ms", delay},
         {"set", {{"element", "late"}, {"attribute", "AXValue"}, {"value", value}}}});
  }
  return doc;
}

TEST(MacosCheckedState, ALateCheckEndsTheWaitAndOneNeverAppliedRunsTheWindowOut) {
  ToggleFixture f(late_box({{100, 1}}));
  ASSERT_EQ(f.desktop->perform_action(f.at("late"), "AXPress"), dt::kAXErrorSuccess);
  auto late = wait_for_checked_state(*f.desktop, f.at("late"), f.deadline(), true);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, Tristate::True);

  ToggleFixture never(late_box({}));
  never.desktop->set_attribute("late", "AXValue", dt::AxValue{std::int64_t{0}});
  const Instant start = monotonic_now();
  auto stays = wait_for_checked_state(*never.desktop, never.at("late"), never.deadline(), true);
  ASSERT_TRUE(stays);
  EXPECT_EQ(*stays, Tristate::False);
  EXPECT_GE(saturating_sub(monotonic_now(), start), Duration::from_ms(600));
}

TEST(MacosToggles, AFlickeringValueNeverSettlesWhileALateOneThatHoldsDoes) {
  std::vector<std::pair<int, int>> flicker;
  for (int i = 0; i < 12; ++i) flicker.emplace_back(1 + i * 100, 1 + i % 2);
  ToggleFixture f(late_box(flicker));
  auto unsettled = toggle_element(f.platform, f.at("late"), false, false, f.deadline());
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(unsettled.error().message, "toggle did not change the element value");
  EXPECT_EQ(unsettled.error().details,
            (json{{"verification", "stable_value_change_not_observed"}}));
  EXPECT_EQ(unsettled.error().delivery, DispatchDisposition::DeliveredUnverified);

  ToggleFixture held(late_box({{50, 1}}));
  auto settled = toggle_element(held.platform, held.at("late"), false, false, held.deadline());
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(settled->back().verified, true);
}

}  // namespace
}  // namespace tendril::macos
