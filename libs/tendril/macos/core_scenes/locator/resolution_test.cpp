// The locator's resolution loop and hydration over scenes read through the macOS adapter, on the
// test clock: each 10 ms pause between attempts moves the clock at once.

#include "tendril/core/locator/resolution.hpp"

#include <gtest/gtest.h>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/recording_adapter.hpp"
#include "tests/support/scenes/window_scene.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::growing_children;
using macos::RecordingAdapter;
using macos::scene_node;
using macos::scene_script;
using macos::window_scene;
using nlohmann::json;

// OK before the form, Go inside it.
json form_scene(json patch = {}) {
  return window_scene(json::array({scene_node("AXButton", "OK", {}, {{"actions", {"AXPress"}}}),
                                   scene_node("AXGroup", "Form", {scene_node("AXButton", "Go")})}),
                      std::move(patch));
}

// Go inside the form, before OK.
json go_first_scene(json patch = {}) {
  return window_scene(json::array({scene_node("AXGroup", "Form", {scene_node("AXButton", "Go")}),
                                   scene_node("AXButton", "OK", {}, {{"actions", {"AXPress"}}})}),
                      std::move(patch));
}

LocatorQuery role(const char* r) {
  LocatorQuery q;
  q.role = r;
  return q;
}

LocatorScope scope_of(RecordingAdapter& adapter) {
  auto windows = adapter.list_windows({}, deadline_after_ms(5'000).value());
  EXPECT_TRUE(windows && !windows->empty());
  return LocatorScope{
      kScopeWindow, SurfaceKind::Window, {kWindowScope, SurfaceKind::Window, windows->front()}};
}

LocatorOptions options(std::uint32_t kind, std::uint64_t ms = 1'000,
                       EvidenceMode mode = EvidenceMode::QueryOnly) {
  LocatorOptions o;
  o.selection = kind;
  o.deadline = deadline_after_ms(ms).value();
  o.evidence_mode = mode;
  return o;
}

struct Resolved {
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  std::unique_ptr<RecordingAdapter> adapter;
  AdapterResult<LocatorEvaluation> result;
};

Resolved resolve(const json& scene, const LocatorQuery& query, const LocatorOptions& o) {
  Resolved run{macos::scene_of(scene), nullptr, std::unexpected(AdapterError{})};
  run.adapter = std::make_unique<RecordingAdapter>(run.desktop);
  const LocatorScope scope = scope_of(*run.adapter);
  run.adapter->clear();
  run.result = resolve_locator(*run.adapter, query, scope, o);
  return run;
}

std::size_t count(const std::vector<std::string>& calls, std::string_view op) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), op));
}

TEST(LocatorResolution, AChildCountThatChangesOnceIsReadAgainAfterTenMilliseconds) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  const Resolved steady = resolve(form_scene(), role("button"), options(0));
  ASSERT_TRUE(steady.result) << steady.result.error().message;
  // The list stays short of its count through the three tries of one node read (two counts
  // each), then holds.
  const Resolved changed =
      resolve(form_scene(growing_children("Form", 6)), role("button"), options(0));
  ASSERT_TRUE(changed.result) << changed.result.error().message;
  const QueryStats& stats = changed.result->query_stats;
  EXPECT_EQ(changed.result->match_count, 2u);
  EXPECT_TRUE(changed.result->complete);
  EXPECT_GE(stats.reads.observation_attempts, 2u);
  EXPECT_EQ(stats.traversal.limits.child_count_changes, 1u);
  EXPECT_EQ(stats.traversal.nodes_visited, 2 * steady.result->query_stats.traversal.nodes_visited);
  EXPECT_EQ(stats.evaluation.matched_nodes, 4u);
  EXPECT_GE(stats.elapsed_us, 10'000u);
  EXPECT_LT(stats.elapsed_us, 20'000u);
  EXPECT_EQ(count(changed.adapter->calls(), "observe_target"), 2u);
}

TEST(LocatorResolution, ATreeThatNeverHoldsOrAPassedDeadlineIsUnstable) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  const Resolved churn =
      resolve(form_scene(growing_children("Form", 1'000)), role("button"), options(0, 100));
  ASSERT_FALSE(churn.result);
  const AdapterError& e = churn.result.error();
  EXPECT_EQ(e.code, ErrorCode::Timeout);
  EXPECT_EQ(e.message, "Locator observation did not stabilize before its deadline");
  EXPECT_EQ(e.retry, RetryDisposition::Safe);
  EXPECT_EQ(e.details->at("kind"), "locator_transient_incomplete");
  EXPECT_EQ(e.details->at("timeout_ms"), 100);
  // The window list takes 5 ms of the deadline; then each observation takes 2 ms (the form's
  // three tries) before its 10 ms gap.
  EXPECT_EQ(e.details->at("observation_attempts"), 8);
  EXPECT_EQ(e.details->at("last_incomplete"), (json{{"observed_matches", 2},
                                                    {"child_count_changes", 1},
                                                    {"cannot_complete", 0},
                                                    {"deadline_exhausted", 0}}));

  LocatorOptions passed = options(0, 10);
  clock.advance(std::chrono::milliseconds(20));
  const Resolved late = resolve(form_scene(), role("button"), passed);
  ASSERT_FALSE(late.result);
  EXPECT_EQ(late.result.error().message, e.message);
  EXPECT_EQ(late.result.error().details->at("observation_attempts"), 0);
  EXPECT_EQ(late.result.error().details->at("last_incomplete"), nullptr);
  EXPECT_EQ(count(late.adapter->calls(), "observe_target"), 0u);
}

TEST(LocatorResolution, ABudgetHitFailsAtOnceAndQuietGapsDependOnTheSelection) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  // The form reports more children than the node budget allows.
  const Resolved budget =
      resolve(form_scene(growing_children("Form", 1'000, 60'000)), role("button"), options(0));
  ASSERT_FALSE(budget.result);
  const AdapterError& b = budget.result.error();
  EXPECT_EQ(b.message, "Locator traversal reached a deterministic observation budget");
  EXPECT_EQ(b.details->at("kind"), "locator_budget_limit");
  EXPECT_EQ(b.retry, RetryDisposition::Unsafe);
  EXPECT_GE(b.details->at("observed_matches").get<int>(), 1);
  EXPECT_GE(b.details->at("limits").at("node_hits").get<int>(), 1);
  EXPECT_EQ(count(budget.adapter->calls(), "observe_target"), 1u);
  // No wait for another observation: only the node read's own three tries, 1 ms apart, after
  // the window list's one pause while the scope was found.
  const int node_read_pauses = clock.sleeps() - 1;
  EXPECT_EQ(node_read_pauses, 2);

  // Go's role cannot be read, for no reason that a new attempt would change.
  const json unread = scene_script("Go", "copy", "AXRole", {{{"error", -25201}, {"times", 100}}});
  const Resolved all = resolve(go_first_scene(unread), role("button"), options(0));
  ASSERT_TRUE(all.result) << all.result.error().message;
  EXPECT_FALSE(all.result->complete);
  EXPECT_EQ(all.result->match_count, 1u);
  const Resolved first = resolve(go_first_scene(unread), role("button"), options(5));
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().message, "Locator traversal returned incomplete evidence");
  EXPECT_EQ(first.result.error().details->at("kind"), "locator_incomplete");
  const Resolved settled = resolve(form_scene(unread), role("button"), options(5));
  ASSERT_TRUE(settled.result) << settled.result.error().message;
  EXPECT_TRUE(settled.result->settled);
  EXPECT_FALSE(settled.result->complete);
  // Four scopes found, one window-list pause each, and no other wait.
  EXPECT_EQ(clock.sleeps(), node_read_pauses + 4);
}

// The OK element turns into a checkbox and back each time it is re-identified, as if the
// application rebuilt it between the evaluation and the re-read.
class ShiftingAdapter : public RecordingAdapter {
 public:
  using RecordingAdapter::RecordingAdapter;
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  AdapterResult<NativeHandle> resolve_saved_target(const RefEntry& entry,
                                                   Deadline d) const override {
    auto found = RecordingAdapter::resolve_saved_target(entry, d);
    checkbox_ = !checkbox_;
    desktop->set_attribute("OK", "AXRole",
                           dt::AxValue{dt::to_utf16(checkbox_ ? "AXCheckBox" : "AXButton")});
    return found;
  }

 private:
  mutable bool checkbox_ = false;
};

std::size_t child_reads_of(dt::SimulatedDesktop& d, const char* key) {
  const std::uint64_t id = d.element(key).id();
  std::size_t n = 0;
  for (const auto& call : d.calls()) n += call.call == "range" && call.element == id;
  return n;
}

TEST(LocatorHydration, AMatchWithoutAnyAnchorIsRefusedBeforeItIsReadAgain) {
  // Two groups without a name, an identifier, a token or a frame: nothing tells them apart.
  const json bare = json{{"role", "AXGroup"}};
  const Resolved run =
      resolve(window_scene(json::array({bare, bare}), {{"faults", {{"element_tokens", false}}}}),
              role("group"), options(5, 1'000, EvidenceMode::Hydrate));
  ASSERT_FALSE(run.result);
  const AdapterError& e = run.result.error();
  EXPECT_EQ(e.code, ErrorCode::StaleRef);
  EXPECT_EQ(e.message, "Selected locator lacks a verifiable identity or geometry anchor");
  EXPECT_EQ(*e.details, (json{{"kind", "locator_selected_anchor_missing"},
                              {"retryable", false},
                              {"role", "group"},
                              {"path_len", 1},
                              {"has_identity", false},
                              {"has_bounds", false}}));
  EXPECT_EQ(run.adapter->calls(), std::vector<std::string>{"observe_target"});
}

TEST(LocatorHydration, AChangedOrStillLoadingMatchIsRetriedOnceThenRefused) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  auto desktop = macos::scene_of(form_scene());
  ShiftingAdapter adapter(desktop);
  adapter.desktop = desktop;
  LocatorQuery ok;
  ok.name = "OK";
  auto changed =
      resolve_locator(adapter, ok, scope_of(adapter), options(5, 1'000, EvidenceMode::Hydrate));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Selected locator changed during hydration");
  EXPECT_EQ(changed.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(count(adapter.calls(), "resolve_saved_target"), 2u);

  // The button's states cannot be read yet: only the re-read asks for them.
  const json loading =
      scene_script("OK", "copy", "AXEnabled", {{{"error", -25204}, {"times", 100}}});
  LocatorQuery button = role("button");
  button.name = "ok";
  const Resolved run =
      resolve(form_scene(loading), button, options(5, 1'000, EvidenceMode::Hydrate));
  ASSERT_FALSE(run.result);
  const AdapterError& e = run.result.error();
  EXPECT_EQ(e.message, "Selected locator evidence was incomplete");
  EXPECT_EQ(e.details->at("kind"), "locator_selected_evidence_incomplete");
  EXPECT_EQ(e.details->at("unknown").at("states"), true);
  EXPECT_EQ(e.details->at("unknown").at("role"), false);
  EXPECT_EQ(e.details->at("root_count"), 1);
  const auto calls = run.adapter->calls();
  EXPECT_EQ(count(calls, "resolve_saved_target"), 2u);
  EXPECT_EQ(count(calls, "observe_target"), 4u);
}

TEST(LocatorHydration, ARoleAndNameQueryReReadsTheElementAlone) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  LocatorQuery form = role("group");
  form.name = "Form";
  const Resolved alone = resolve(form_scene(), form, options(5, 1'000, EvidenceMode::Hydrate));
  ASSERT_TRUE(alone.result) << alone.result.error().message;
  ASSERT_EQ(alone.result->matches.size(), 1u);
  const LocatorMatch& m = alone.result->matches[0];
  EXPECT_EQ(m.name, "Form");
  EXPECT_EQ(m.states, std::vector<std::string>{});
  EXPECT_EQ(m.element.path, (RefPath{1}));
  EXPECT_FALSE(m.ref_id);                                 // a group is not interactive
  EXPECT_EQ(child_reads_of(*alone.desktop, "Form"), 1u);  // the scope's read alone
  const auto reads = alone.adapter->observations();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].max_depth, 0);

  form.text = "go";
  const Resolved subtree = resolve(form_scene(), form, options(5, 1'000, EvidenceMode::Hydrate));
  ASSERT_TRUE(subtree.result) << subtree.result.error().message;
  EXPECT_EQ(child_reads_of(*subtree.desktop, "Form"), 2u);

  const Resolved button =
      resolve(form_scene(), role("button"), options(5, 1'000, EvidenceMode::Hydrate));
  ASSERT_TRUE(button.result) << button.result.error().message;
  EXPECT_EQ(button.result->matches[0].ref_id, "@e1");
  EXPECT_EQ(button.result->materialized->inner.at("@e1").name, "OK");
}

TEST(LocatorHydration, EvidenceModeTwoGivesRefsToInteractiveNodesInNodeOrder) {
  const json scene = window_scene(json::array(
      {scene_node(
           "AXGroup", "Details",
           {scene_node("AXButton", "OK", {}, {{"actions", {"AXPress"}}}),
            scene_node("AXCheckBox", "Agree", {}, {{"value", 0}, {"actions", {"AXPress"}}})}),
       scene_node("AXStaticText", "Ready")}));
  const Resolved run =
      resolve(scene, role("checkbox"), options(0, 1'000, EvidenceMode::Interactive));
  ASSERT_TRUE(run.result) << run.result.error().message;
  const RefMap& refs = *run.result->materialized;
  EXPECT_EQ(refs.inner.size(), 2u);
  EXPECT_EQ(refs.inner.at("@e1").name, "OK");
  EXPECT_EQ(refs.inner.at("@e2").name, "Agree");
  ASSERT_EQ(run.result->matches.size(), 1u);
  EXPECT_EQ(run.result->matches[0].ref_id, "@e2");
  EXPECT_TRUE(run.result->complete);
}

}  // namespace
}  // namespace tendril
