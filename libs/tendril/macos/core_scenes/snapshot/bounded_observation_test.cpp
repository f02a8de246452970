#include "tendril/core/snapshot/bounded_observation.hpp"

#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/core/snapshot/ref_assignment.hpp"
#include "tests/support/scenes/recording_adapter.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::RecordingAdapter;
using nlohmann::json;

const json kNoTokens = json{{"faults", {{"element_tokens", false}}}};
// The form's child list grows while it is read, so no read of the window is whole.
const json kGrowingForm = json::parse(R"({"scripts": [{"element": "form", "call": "count",
    "name": "AXChildren", "steps": [{"extra_count": 1, "times": 50}]}]})");

json merged(json a, const json& b) {
  a.merge_patch(b);
  return a;
}

// One window of one application holding `children`.
std::shared_ptr<dt::SimulatedDesktop> window_of(const json& children, const json& patch = {}) {
  json doc{{"applications",
            {{{"name", "Panes"},
              {"frontmost", true},
              {"windows",
               {{{"number", 4},
                 {"title", "Panes"},
                 {"bounds", {0, 0, 500, 400}},
                 {"tree", {{"children", children}}}}}}}}}};
  if (!patch.is_null()) doc.merge_patch(patch);
  return macos::scene_of(doc);
}

AdapterResult<SnapshotResult> observe(const RecordingAdapter& adapter, SnapshotOptions options,
                                      std::uint64_t timeout_ms = 4'000) {
  const Deadline d = deadline_after_ms(timeout_ms).value();
  auto candidates = resolve_target_app(adapter, std::nullopt, std::nullopt, options.surface, d);
  if (!candidates) return std::unexpected(candidates.error());
  return observe_bounded_target(adapter, options, *candidates, d);
}

SnapshotOptions depth(std::uint8_t max_depth) {
  SnapshotOptions options;
  options.max_depth = max_depth;
  return options;
}

const SnapshotNode* find(const SnapshotNode& node, std::string_view name) {
  if (node.name == name) return &node;
  for (const SnapshotNode& child : node.children) {
    if (const SnapshotNode* found = find(child, name)) return found;
  }
  return nullptr;
}

const RefEntry& entry_of(const SnapshotResult& result, const SnapshotNode& node) {
  return result.refs.inner.at(*node.ref_id);
}

TEST(SnapshotObservation, OnlyATokenlessReadBelowTheFullDepthIsReadWholeFirst) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  const json form = json::parse(macos::read_fixture("notes_form.json"));
  struct Case {
    const char* name;
    json patch;
    std::uint8_t max_depth;
    std::vector<std::uint8_t> read_depths;
    std::vector<std::uint64_t> remaining_ms;
    std::optional<std::string> reason;
  } cases[] = {
      // What is left once the window list's two captures, 5 ms apart, found the target.
      {"tokens", json::object(), 10, {10}, {3'995}, std::nullopt},
      {"whole read", kNoTokens, 10, {50}, {2'997}, std::nullopt},
      {"full depth", kNoTokens, 50, {50}, {3'995}, std::nullopt},
      {"cut short at full depth",
       merged(kNoTokens, kGrowingForm),
       50,
       {50},
       {3'995},
       "the window read was cut short"},
      // The whole read tries the form's short list three times, a millisecond apart.
      {"whole read cut short",
       merged(kNoTokens, kGrowingForm),
       10,
       {50, 10},
       {2'997, 3'993},
       "the whole-window read was cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAdapter adapter(macos::scene_of(merged(form, c.patch)));
    auto result = observe(adapter, depth(c.max_depth));
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::uint8_t> depths;
    std::vector<std::uint64_t> remaining;
    for (const auto& read : adapter.observations()) {
      depths.push_back(read.max_depth);
      remaining.push_back(read.remaining_ms);
    }
    EXPECT_EQ(depths, c.read_depths);
    EXPECT_EQ(remaining, c.remaining_ms);
    EXPECT_EQ(result->identity_unproven, c.reason);
    const SnapshotNode* ok = find(result->tree, "OK");
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->ref_id);
    // A reference is provable only in a tree read whole.
    EXPECT_EQ(entry_of(*result, *ok).unique_at_capture, !c.reason.has_value());
    EXPECT_EQ(native_element_token(entry_of(*result, *ok)).has_value(), c.patch.empty());
  }
}

TEST(SnapshotObservation, AWholeReadIsCutToTheRequestedDepthWithAnAnchorAboveTheCut) {
  const json inner = {{"role", "AXGroup"},
                      {"title", "Inner"},
                      {"frame", {10, 10, 100, 100}},
                      {"children",
                       {{{"role", "AXButton"}, {"title", "Deep"}, {"actions", {"AXPress"}}},
                        {{"role", "AXButton"}, {"title", "Deeper"}, {"actions", {"AXPress"}}}}}};
  RecordingAdapter adapter(
      window_of({{{"role", "AXGroup"}, {"title", "Outer"}, {"children", {inner}}}}, kNoTokens));
  auto result = observe(adapter, depth(2));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->complete);
  EXPECT_FALSE(result->identity_unproven);
  const SnapshotNode* cut = find(result->tree, "Inner");
  ASSERT_NE(cut, nullptr);
  EXPECT_TRUE(cut->subtree_truncated);
  EXPECT_EQ(cut->children_count, 2u);
  EXPECT_TRUE(cut->children.empty());
  EXPECT_EQ(find(result->tree, "Deep"), nullptr);
  // The group above the cut carries a reference that a later read can start from.
  ASSERT_TRUE(cut->ref_id);
  const RefEntry& anchor = entry_of(*result, *cut);
  EXPECT_TRUE(anchor.available_actions.empty());
  EXPECT_TRUE(anchor.unique_at_capture);
  EXPECT_EQ(anchor.path, (RefPath{0, 0}));
  EXPECT_FALSE(find(result->tree, "Outer")->ref_id);
}

TEST(SnapshotObservation, ASplittersPanesAreNumbered) {
  const json panes = {
      {"role", "AXSplitter"},
      {"children",
       {{{"role", "AXGroup"},
         {"title", "Left"},
         {"children", {{{"key", "body"}, {"role", "AXStaticText"}, {"value", "x"}}}}},
        {{"role", "AXGroup"}, {"title", "Right"}}}}};
  const json cut = json::parse(R"({"scripts": [{"element": "body", "call": "copy",
      "name": "AXValue", "steps": [{"error": -25204}]}]})");
  struct Case {
    json patch;
    const char* left;
    const char* right;
  } cases[] = {{json::object(), "column 1 of 2", "column 2 of 2"}, {cut, "column 1", "column 2"}};
  for (const Case& c : cases) {
    RecordingAdapter adapter(window_of(json::array({panes}), c.patch));
    auto result = observe(adapter, depth(50));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(find(result->tree, "Left")->hint, c.left);
    EXPECT_EQ(find(result->tree, "Right")->hint, c.right);
  }
}

TEST(SnapshotObservation, ReferencesGoToKnownInteractiveRolesAndTheTreeIsShapedAsAsked) {
  const json children = {
      {{"role", "AXWidget"}, {"title", "Odd"}, {"actions", {"AXPress"}}},
      {{"role", "AXButton"}, {"title", "Go"}, {"actions", {"AXPress"}}},
      {{"role", "AXStaticText"}, {"value", "Caption"}},
      {{"role", "AXGroup"}, {"children", {{{"role", "AXButton"}, {"title", "Wrapped"}}}}}};
  RecordingAdapter adapter(window_of(children));
  auto plain = observe(adapter, depth(50));
  ASSERT_TRUE(plain) << plain.error().message;
  const SnapshotNode* odd = find(plain->tree, "Odd");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->role, "unknown");
  EXPECT_FALSE(odd->ref_id);
  ASSERT_TRUE(find(plain->tree, "Go")->ref_id);
  EXPECT_EQ(plain->refs.inner.size(), 2u);
  EXPECT_EQ(plain->tree.children.size(), 4u);

  SnapshotOptions shaped = depth(50);
  shaped.drop_plain_leaves = true;
  shaped.flatten_groups = true;
  shaped.include_bounds = false;
  auto result = observe(adapter, shaped);
  ASSERT_TRUE(result);
  // The caption leaf is dropped, the group around "Wrapped" gives way to it.
  std::vector<std::string> kept;
  for (const SnapshotNode& child : result->tree.children)
    kept.push_back(child.name.value_or(child.role));
  EXPECT_EQ(kept, (std::vector<std::string>{"Odd", "Go", "Wrapped"}));
  const SnapshotNode* go = find(result->tree, "Go");
  EXPECT_FALSE(go->bounds);
  // An entry with identity of its own keeps no bounds either.
  EXPECT_FALSE(entry_of(*result, *go).bounds);
}

TEST(SnapshotObservation, AnEntryKeepsTheRectangleThatLiveEvidenceReadsFirst) {
  SnapshotNode node;
  node.role = "button";
  node.name = "Go";
  node.bounds = Rect{0, 0, 100, 40};
  node.visible_bounds = Rect{0, 10, 100, 30};
  const ProjectionContext context;
  const RefEntry clipped = build_ref_entry(node, context, {});
  EXPECT_EQ(clipped.bounds, node.visible_bounds);
  EXPECT_EQ(clipped.bounds_hash, bounds_hash(*node.visible_bounds));
  node.visible_bounds = Rect{0, 0, -1, 30};
  EXPECT_EQ(build_ref_entry(node, context, {}).bounds, node.bounds);
}

TEST(SnapshotObservation, AMenuBarIsReadAtApplicationLevel) {
  RecordingAdapter adapter(macos::scene("surfaces.json"));
  SnapshotOptions menu = depth(10);
  menu.surface = SurfaceKind::Menubar;
  auto result = observe(adapter, menu);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(std::holds_alternative<AppRecord>(result->target));
  const SnapshotNode* file = find(result->tree, "File");
  ASSERT_NE(file, nullptr);
  const RefEntry& entry = entry_of(*result, *file);
  EXPECT_EQ(entry.source_surface, SurfaceKind::Menubar);
  EXPECT_EQ(entry.source_window_title, "");
  EXPECT_FALSE(entry.source_window_id);
  EXPECT_EQ(adapter.observations().front().scope, kApplicationScope);

  const Deadline d = deadline_after_ms(1'000).value();
  auto none = observe_bounded_target(adapter, depth(10), {}, d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::WindowNotFound);
  EXPECT_EQ(none.error().message, "No owner to observe");
}

TEST(SnapshotObservation, ACandidateWithoutTheSurfaceGivesWayToTheNext) {
  auto editor = [](int number, json children, bool frontmost) {
    return json{{"name", "Editor"},
                {"frontmost", frontmost},
                {"windows",
                 {{{"number", number},
                   {"title", "Doc " + std::to_string(number)},
                   {"bounds", {0, 0, 400, 300}},
                   {"tree", {{"children", std::move(children)}}}}}}};
  };
  const json sheet = {{{"role", "AXSheet"},
                       {"title", "Save"},
                       {"children", {{{"role", "AXButton"}, {"title", "Save"}}}}}};
  RecordingAdapter adapter(macos::scene_of(
      json{{"applications", {editor(1, json::array(), true), editor(2, sheet, false)}}}));
  SnapshotOptions options = depth(10);
  options.surface = SurfaceKind::Sheet;
  const Deadline d = deadline_after_ms(4'000).value();
  auto candidates = resolve_target_app(adapter, "Editor", std::nullopt, SurfaceKind::Sheet, d);
  ASSERT_TRUE(candidates) << candidates.error().message;
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ(std::get<WindowRecord>(candidates->front()).id, "w-1");
  auto result = observe_bounded_target(adapter, options, *candidates, d);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<WindowRecord>(result->target).id, "w-2");
  EXPECT_EQ(result->tree.role, "sheet");
}

}  // namespace
}  // namespace tendril
