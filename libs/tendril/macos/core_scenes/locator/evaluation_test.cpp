// Locator evaluation over trees the macOS adapter reads from scenes.

#include "tendril/core/locator/evaluation.hpp"

#include <gtest/gtest.h>

#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scenes/window_scene.hpp"

namespace tendril {
namespace {

using macos::growing_children;
using macos::scene_node;
using macos::scene_script;
using macos::window_scene;
using nlohmann::json;

// A clause of the named texts ("role", "name", "description", "identifier", "value", "text").
LocatorQuery query(std::initializer_list<std::pair<std::string_view, std::string>> texts,
                   bool exact = false) {
  LocatorQuery q;
  for (const auto& [field, text] : texts) {
    auto& slot = field == "role"          ? q.role
                 : field == "name"        ? q.name
                 : field == "description" ? q.description
                 : field == "identifier"  ? q.identifier
                 : field == "value"       ? q.value
                                          : q.text;
    slot = text;
  }
  q.exact = exact;
  return q;
}

LocatorQuery with_has(LocatorQuery q, LocatorQuery has) {
  q.has = std::make_unique<LocatorQuery>(std::move(has));
  return q;
}

LocatorQuery with_has_not(LocatorQuery q, LocatorQuery has_not) {
  q.has_not = std::make_unique<LocatorQuery>(std::move(has_not));
  return q;
}

LocatorQuery with_state(std::string token, std::optional<bool> expected) {
  LocatorQuery q;
  q.states.push_back({std::move(token), expected});
  return q;
}

EvaluatedTree evaluate(const json& scene, const LocatorQuery& query, std::uint32_t kind = 0,
                       std::uint32_t index = 0, EvidenceMode mode = EvidenceMode::QueryOnly) {
  macos::Fixture f(macos::scene_of(scene));
  auto tree = f.observe(macos::limits_for(5'000));
  EXPECT_TRUE(tree) << tree.error().message;
  LocatorOptions options;
  options.selection = kind;
  options.index = index;
  options.evidence_mode = mode;
  options.deadline = deadline_after_ms(5'000).value();
  auto out = evaluate_locator(std::move(*tree), query, options);
  EXPECT_TRUE(out) << out.error().message;
  return std::move(*out);
}

std::vector<std::string> names(const LocatorEvaluation& ev) {
  std::vector<std::string> out;
  for (const LocatorMatch& m : ev.matches) out.push_back(m.name);
  return out;
}

TEST(LocatorEvaluation, MemoCellsAnswerEachClauseInThreeValues) {
  const json buttons =
      json::array({scene_node("AXGroup", "Details",
                              {scene_node("AXButton", "OK"), scene_node("AXButton", "Cancel")}),
                   scene_node("AXButton", "Help")});
  const json ids = json::array(
      {scene_node("AXButton", "A", {}, {{"identifier", "save"}}),
       scene_node("AXButton", "B", {}, {{"identifier", "save"}, {"dom_identifier", "other"}}),
       scene_node("AXButton", "C")});
  const json texts =
      json::array({scene_node("AXGroup", "Details", {scene_node("AXButton", "OK")}),
                   scene_node("AXGroup", "Other", {scene_node("AXButton", "Cancel")})});
  const json later =
      json::array({scene_node("AXGroup", "Later", {scene_node("AXButton", "OK later")}),
                   scene_node("AXButton", "OK")});
  const json fields =
      json::array({scene_node("AXGroup", "Form", {scene_node("AXTextField", "Query")}),
                   scene_node("AXTextField", "Alone")});
  const json excluded =
      json::array({scene_node("AXGroup", "A", {scene_node("AXButton", "Go")}),
                   scene_node("AXGroup", "B", {scene_node("AXStaticText", "b")}),
                   scene_node("AXGroup", "C", {scene_node("AXStaticText", "c")})});
  struct Case {
    const char* name;
    json scene;
    LocatorQuery query;
    std::vector<std::string> matched;
    bool complete;
  } cases[] = {
      {"role only",
       window_scene(buttons),
       query({{"role", "button"}}),
       {"OK", "Cancel", "Help"},
       true},
      {"unread role",
       window_scene(buttons,
                    scene_script("OK", "copy", "AXRole", {{{"error", -25204}, {"times", 20}}})),
       query({{"role", "button"}}),
       {"Cancel", "Help"},
       false},
      {"identifier", window_scene(ids), query({{"identifier", "save"}}), {"A", "B"}, true},
      {"identifiers incomplete",
       window_scene(
           ids, scene_script("C", "copy", "AXDOMIdentifier", {{{"error", -25204}, {"times", 20}}})),
       query({{"identifier", "save"}}),
       {"A", "B"},
       false},
      {"text in a descendant",
       window_scene(texts),
       query({{"text", "ok"}}),
       {"Untitled", "Details", "OK"},
       true},
      {"exact text", window_scene(later), query({{"text", "ok"}}, true), {"Untitled", "OK"}, true},
      {"has a proper descendant",
       window_scene(fields),
       with_has({}, query({{"role", "textfield"}})),
       {"Untitled", "Form"},
       true},
      {"states",
       window_scene(json::array({scene_node("AXButton", "Off", {}, {{"enabled", false}}),
                                 scene_node("AXButton", "On")})),
       with_state("disabled", std::nullopt),
       {"Off"},
       true},
      {"has_not over an unread subtree",
       window_scene(excluded, growing_children("B", 100)),
       with_has_not(query({{"role", "group"}}), query({{"role", "button"}})),
       {"C"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EvaluatedTree out = evaluate(c.scene, c.query);
    EXPECT_EQ(names(out.evaluation), c.matched);
    EXPECT_EQ(out.evaluation.match_count, c.matched.size());
    EXPECT_EQ(out.evaluation.complete, c.complete);
    EXPECT_EQ(out.evaluation.settled, c.complete);
  }

  const EvaluatedTree unread = evaluate(cases[1].scene, cases[1].query);
  const ObservedNode* ok = nullptr;
  for (const auto& n : unread.tree.nodes) {
    if (n.properties.name.get() && *n.properties.name.get() == "OK") ok = &n;
  }
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->properties.role.kind(), TriState<std::string>::Kind::Unknown);
  const auto& counted = evaluate(cases[2].scene, cases[2].query).evaluation.query_stats;
  EXPECT_EQ(counted.identifiers.preferred_matches, 1u);
  EXPECT_EQ(counted.identifiers.fallback_matches, 1u);
  EXPECT_EQ(counted.evaluation.matched_nodes, 2u);
  EXPECT_EQ(counted.evaluation.query_clause_count, 1u);
}

TEST(LocatorEvaluation, SelectionKindsReturnAndTruncateAsAsked) {
  const json three = window_scene(json::array(
      {scene_node("AXGroup", "Bar", {scene_node("AXButton", "One"), scene_node("AXButton", "Two")}),
       scene_node("AXButton", "Three")}));
  const LocatorQuery buttons = query({{"role", "button"}});
  struct Case {
    std::uint32_t kind, index;
    std::vector<std::string> returned;
    bool truncated;
  } cases[] = {{0, 0, {"One", "Two", "Three"}, false},
               {1, 2, {"One", "Two"}, true},
               {1, 0, {"One", "Two", "Three"}, false},
               {4, 0, {}, false},
               {5, 0, {"One"}, true},
               {6, 0, {"Three"}, true},
               {7, 1, {"Two"}, true},
               {7, 5, {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " index " << c.index);
    const LocatorEvaluation ev = evaluate(three, buttons, c.kind, c.index).evaluation;
    EXPECT_EQ(names(ev), c.returned);
    EXPECT_EQ(ev.truncated, c.truncated);
    EXPECT_EQ(ev.match_count, 3u);
    EXPECT_TRUE(ev.observed_roles.empty());
  }
  const LocatorEvaluation first = evaluate(three, buttons, 5).evaluation;
  EXPECT_EQ(first.matches[0].path, (std::vector<std::string>{"window:Untitled", "group:Bar"}));
  EXPECT_TRUE(first.matches[0].element.unique_at_capture);
  EXPECT_TRUE(first.matches[0].interactive);

  // Asked of the evaluation itself, mode 1 gives refs to the selected matches alone.
  const LocatorEvaluation last = evaluate(three, buttons, 6, 0, EvidenceMode::Hydrate).evaluation;
  ASSERT_TRUE(last.materialized);
  EXPECT_EQ(last.materialized->inner.size(), 1u);
  EXPECT_EQ(last.materialized->inner.at("@e1").name, "Three");
  EXPECT_EQ(last.matches[0].ref_id, "@e1");

  const LocatorEvaluation none = evaluate(three, query({{"role", "textfield"}})).evaluation;
  EXPECT_EQ(none.match_count, 0u);
  EXPECT_EQ(none.observed_roles, (std::vector<std::string>{"button", "group", "window"}));
}

TEST(LocatorEvaluation, TheFirstMatchIsSettledWhenNothingBeforeItIsUnknown) {
  const json scene =
      window_scene(json::array({scene_node("AXButton", "OK"),
                                scene_node("AXGroup", "Loading", {scene_node("AXButton", "Later")}),
                                scene_node("AXButton", "Final")}),
                   growing_children("Loading", 100));
  const LocatorEvaluation first = evaluate(scene, query({{"role", "button"}}), 5).evaluation;
  EXPECT_FALSE(first.complete);
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(names(first), std::vector<std::string>{"OK"});
  EXPECT_FALSE(evaluate(scene, query({{"role", "button"}}), 0).evaluation.settled);
  // A match after the unread subtree could still be preceded by one inside it.
  const LocatorEvaluation after = evaluate(scene, query({{"name", "Final"}}), 5).evaluation;
  EXPECT_EQ(after.match_count, 1u);
  EXPECT_FALSE(after.settled);
}

TEST(LocatorEvaluation, SnapshotNodesMatchTwoValued) {
  SnapshotNode ok;
  ok.role = "button";
  ok.name = "OK";
  ok.states = {"focused"};
  SnapshotNode form;
  form.role = "group";
  form.name = "Form";
  form.children = {ok};
  const LocatorQuery button = query({{"role", "button"}});
  EXPECT_TRUE(snapshot_node_matches(query({{"role", "Button"}, {"name", "ok"}}), ok));
  EXPECT_TRUE(snapshot_node_matches(query({{"text", "ok"}}), form));
  EXPECT_FALSE(snapshot_node_matches(query({{"text", "o"}}, true), form));
  EXPECT_TRUE(snapshot_node_matches(with_has({}, query({{"role", "button"}})), form));
  EXPECT_FALSE(snapshot_node_matches(with_has({}, query({{"role", "button"}})), ok));
  EXPECT_FALSE(snapshot_node_matches(with_has_not({}, query({{"role", "button"}})), form));
  EXPECT_TRUE(snapshot_node_matches(with_state("focused", std::nullopt), ok));
  EXPECT_FALSE(snapshot_node_matches(with_state("focused", false), ok));
  EXPECT_FALSE(snapshot_node_matches(query({{"identifier", "ok"}}), ok));
}

}  // namespace
}  // namespace tendril
