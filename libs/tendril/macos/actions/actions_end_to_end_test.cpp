#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tendril/core/commands/commands.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One window with a control of every kind the engine acts on, each changing the model: a
// button and a key that write a status, two fields, a checkbox, a pop-up button with its menu
// and a scroll area whose bar takes a value.
json studio_scene() {
  return json::parse(R"({
    "applications": [{"name": "Studio", "frontmost": true,
      "windows": [{"number": 8, "title": "Form", "bounds": [0, 30, 800, 570],
        "tree": {"key": "window", "children": [
          {"key": "save", "role": "AXButton", "title": "Save", "frame": [10, 40, 80, 24],
           "actions": ["AXPress"]},
          {"key": "name", "role": "AXTextField", "title": "Name", "value": "",
           "frame": [10, 80, 200, 22], "settable": ["AXValue", "AXFocused", "AXSelectedText"]},
          {"key": "note", "role": "AXTextField", "title": "Note", "value": "",
           "frame": [10, 110, 200, 22], "settable": ["AXValue", "AXFocused", "AXSelectedText"]},
          {"key": "agree", "role": "AXCheckBox", "title": "Agree", "value": 0,
           "frame": [10, 140, 20, 20], "actions": ["AXPress"]},
          {"key": "size", "role": "AXPopUpButton", "title": "Size", "value": "Small", "expanded": false,
           "frame": [10, 170, 120, 22], "actions": ["AXPress"]},
          {"key": "feed", "role": "AXScrollArea", "title": "Feed", "frame": [0, 200, 400, 200],
           "links": {"AXVerticalScrollBar": "bar"}, "children": [
            {"key": "bar", "role": "AXScrollBar", "value": 0.0, "frame": [390, 200, 10, 200],
             "settable": ["AXValue"]},
            {"key": "body", "role": "AXGroup", "frame": [0, 200, 380, 600]}]},
          {"key": "status", "role": "AXStaticText", "title": "Status", "value": "",
           "frame": [410, 40, 200, 20]}
        ]}}],
      "menus": [{"key": "sizes", "attributes": {"AXVisible": false}, "children": [
        {"key": "small", "role": "AXMenuItem", "title": "Small", "actions": ["AXPress"]},
        {"key": "large", "role": "AXMenuItem", "title": "Large", "actions": ["AXPress"]}]}],
      "behaviours": [
        {"element": "save", "action": "AXPress",
         "set": {"element": "status", "attribute": "AXValue", "value": "Saved"}},
        {"element": "note", "action": "key:1",
         "set": {"element": "status", "attribute": "AXValue", "value": "Saved by key"}},
        {"element": "agree", "action": "AXPress",
         "set": {"element": "agree", "attribute": "AXValue", "value": 1}},
        {"element": "size", "action": "AXPress",
         "set": {"element": "sizes", "attribute": "AXVisible", "value": true}},
        {"element": "large", "action": "AXPress",
         "set": {"element": "size", "attribute": "AXValue", "value": "Large"}},
        {"element": "large", "action": "AXPress",
         "set": {"element": "sizes", "attribute": "AXVisible", "value": false}}
      ]}]})");
}

struct Studio : CommandHome {
  Studio() { context.session_id = "s1"; }
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed{clock};
  Fixture f{scene_of(studio_scene())};
  LeasedAdapter adapter{f, runtime()};
  CommandContext context;
  std::map<std::string, std::string> refs;

  void snapshot() {
    auto shot = take_snapshot(adapter, SnapshotRequest{SnapshotOptions{}, {"Studio", {}}}, context);
    ASSERT_TRUE(shot) << shot.error().message;
    refs.clear();
    for (const SnapshotNode& n : shot->tree.children) {
      if (n.ref_id) refs[n.name.value_or("")] = *n.ref_id;
    }
  }
  AdapterResult<json> act(std::string_view name, Action action, bool headed = false) {
    RefActionRequest request;
    request.action = std::move(action);
    request.allow_focus_change = request.allow_cursor_move = headed;
    return execute_by_ref(adapter, ActByRefRequest{{5'000, refs.at(std::string(name))}, request},
                          context);
  }
  std::string text(std::string_view key) const {
    auto v = f.desktop->attribute(key, "AXValue");
    const auto* s = v ? std::get_if<std::u16string>(&v->v) : nullptr;
    return s ? dt::from_utf16(*s) : "<none>";
  }
};

Action action_of(ActionKind kind, std::string text = {}) {
  Action a;
  a.kind = kind;
  a.text = std::move(text);
  return a;
}

std::string delivery_of(const json& report) {
  return report.at("disposition").at("delivery").get<std::string>();
}

using Report = std::pair<std::string, std::vector<std::string>>;

// The adapter's own report, which the engine carries in its details, as its delivery and the
// labels of its steps.
Report adapter_report(const json& report) {
  const json& inner = report.at("details");
  std::vector<std::string> labels;
  for (const json& step : inner.value("steps", json::array()))
    labels.push_back(step.at("label").get<std::string>());
  return {delivery_of(inner), labels};
}

TEST(MacosActionsEndToEnd, EveryKindOfActionChangesTheSceneAndReportsItsDelivery) {
  Studio s;
  s.snapshot();
  ASSERT_TRUE(s.refs.contains("Save") && s.refs.contains("Feed")) << json(s.refs).dump();

  auto click = s.act("Save", action_of(ActionKind::Click));
  ASSERT_TRUE(click) << click.error().message;
  EXPECT_EQ(s.text("status"), "Saved");
  EXPECT_EQ(adapter_report(*click), (Report{"delivered_unverified", {"AXPress"}}));

  // The field shows the value; nothing proves the application took it.
  auto set = s.act("Name", action_of(ActionKind::SetValue, "Ada"));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(adapter_report(*set), (Report{"delivered_verified", {"AXValue"}}));
  EXPECT_EQ(set->at("details").at("details"), (json{{"verification_scope", "element_value"},
                                                    {"application_commit", "not_verified"}}));

  // Typing is delivered unverified by the adapter; the engine reads the value back.
  auto typed = s.act("Name", action_of(ActionKind::Type, " Lovelace"));
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(s.text("name"), "Ada Lovelace");
  EXPECT_EQ(adapter_report(*typed), (Report{"delivered_unverified", {"AXSelectedText"}}));
  EXPECT_EQ(delivery_of(*typed), "delivered_verified");

  auto headed = s.act("Note", action_of(ActionKind::Type, "by hand"), true);
  ASSERT_TRUE(headed) << headed.error().message;
  EXPECT_EQ(s.text("note"), "by hand");
  EXPECT_EQ(adapter_report(*headed), (Report{"delivered_unverified", {"PIDTargetedUnicodeText"}}));
  EXPECT_EQ(delivery_of(*headed), "delivered_verified");

  auto toggled = s.act("Agree", action_of(ActionKind::Toggle));
  ASSERT_TRUE(toggled) << toggled.error().message;
  EXPECT_EQ(s.f.desktop->attribute("agree", "AXValue"), (dt::AxValue{std::int64_t{1}}));
  EXPECT_EQ(adapter_report(*toggled), (Report{"delivered_verified", {"AXPress"}}));
  EXPECT_FALSE(toggled->at("details").contains("details"));

  auto selected = s.act("Size", action_of(ActionKind::Select, "Large"));
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ(s.text("size"), "Large");
  EXPECT_EQ(adapter_report(*selected), (Report{"delivered_verified", {"Select"}}));
  EXPECT_EQ(s.f.desktop->attribute("sizes", "AXVisible"), (dt::AxValue{false}));

  Action down = action_of(ActionKind::Scroll);
  down.amount = 1;
  down.direction = ScrollDirection::Down;
  auto scrolled = s.act("Feed", down);
  ASSERT_TRUE(scrolled) << scrolled.error().message;
  EXPECT_EQ(adapter_report(*scrolled), (Report{"delivered_verified", {"Scroll"}}));
  EXPECT_EQ(s.f.desktop->attribute("bar", "AXValue"), (dt::AxValue{0.1f}));

  // The key goes to the focused field, which the headed typing left in the note.
  auto key = press_key_combo(s.adapter, KeyComboRequest{"cmd+s"}, s.context);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(s.text("status"), "Saved by key");
  EXPECT_EQ(key->at("action"), "press_key");
  EXPECT_EQ(delivery_of(*key), "delivered_unverified");
  EXPECT_EQ(key->at("steps").size(), 1u);
  EXPECT_EQ(key->at("steps").at(0).at("label"), "CGEventPost");
}

}  // namespace
}  // namespace tendril::macos
