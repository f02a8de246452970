#include "tendril/core/commands/selector_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/clock/clock.hpp"
#include "tendril/core/commands/post_action_observation.hpp"
#include "tendril/core/refs/ref_map.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using Nanos = std::chrono::nanoseconds;

// The test clock, counting the pauses between polls.
class CountingClock final : public pelto::clock::Clock {
 public:
  Nanos now() override { return base.now(); }
  void sleep_for(Nanos d) override {
    ++sleeps;
    base.sleep_for(d);
  }
  pelto::clock::TestClock base;
  int sleeps = 0;
};

// The macOS adapter counting the tree reads (the locator's and the full observations) and the
// calls that find an owner.
class CountingAdapter final : public macos::MacosAdapter {
 public:
  explicit CountingAdapter(const macos::Fixture& f)
      : MacosAdapter(f.desktop, dt::system_process_table()) {}
  AdapterResult<RawObservation> observe_target(const ObservationRequest& request,
                                               const TreeLimits& limits) const override {
    ++reads;
    return MacosAdapter::observe_target(request, limits);
  }
  AdapterResult<ObservedSnapshot> observe_tree(const WindowRecord& window,
                                               const SnapshotOptions& options,
                                               Deadline d) const override {
    ++reads;
    return MacosAdapter::observe_tree(window, options, d);
  }
  AdapterResult<ProcessProbe> probe_application(const ProcessTarget& target,
                                                Deadline d) const override {
    ++owner_calls;
    return MacosAdapter::probe_application(target, d);
  }
  AdapterResult<WindowRecord> resolve_window_element(const HeadedTarget& expected,
                                                     Deadline d) const override {
    ++owner_calls;
    return MacosAdapter::resolve_window_element(expected, d);
  }
  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> owner_calls{0};
};

json node(const char* key, const char* role, const char* title, json extra = json::object()) {
  json n{{"key", key}, {"role", role}, {"title", title}};
  n.update(extra);
  return n;
}

// A save button whose press turns the "Saving" label into "Saved" after `delay_ms`.
json editor_scene(int delay_ms = 200, json scripts = json::array()) {
  return {
      {"applications",
       {{{"name", "Editor"},
         {"key", "app"},
         {"frontmost", true},
         {"windows",
          {{{"number", 3},
            {"title", "Draft"},
            {"bounds", {0, 0, 400, 300}},
            {"tree",
             {{"key", "window"},
              {"children",
               {node("save", "AXButton", "Save",
                     {{"frame", {10, 10, 80, 24}}, {"actions", {"AXPress"}}}),
                node("status", "AXStaticText", "",
                     {{"value", "Saving"}, {"frame", {10, 50, 80, 20}}})}}}}}}},
         {"behaviours",
          {{{"element", "save"},
            {"action", "AXPress"},
            {"delay_ms", delay_ms},
            {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Saved"}}}}}}}}},
      {"scripts", scripts}};
}

struct Scene {
  explicit Scene(json doc = editor_scene()) : f(macos::scene_of(doc)), adapter(f) {
    context.session_id = "s1";
  }
  pelto::test::TempDir home;
  pelto::test::ScopedEnv tendril_home{"TENDRIL_HOME", home.path().string()};
  CountingClock clock;
  pelto::clock::ScopedClock installed{clock};
  macos::Fixture f;
  CountingAdapter adapter;
  CommandContext context;

  AdapterResult<json> wait(std::string selector, std::uint64_t timeout_ms, bool absent = false,
                           std::string app = "Editor") {
    SelectorWaitRequest request{std::move(selector), std::move(app), std::nullopt, timeout_ms,
                                absent};
    return wait_for_selector(request, nullptr, adapter, context);
  }
  void press_save() {
    ASSERT_EQ(f.desktop->perform_action(f.desktop->element("save"), "AXPress"), 0);
  }
  fs::path session() const { return home.path() / "sessions" / "s1"; }
};

TEST(Selector, RoleBeforTheFirstColonAndNormalisedTextAfterIt) {
  const struct {
    const char* text;
    std::optional<std::string> role, match;
  } cases[] = {{"button:Submit", "button", "submit"},
               {"button", "button", std::nullopt},
               {":Saved!", std::nullopt, "saved!"},
               {" text : Due:  Today ", "text", "due: today"}};
  for (const auto& c : cases) {
    auto q = parse_selector(c.text);
    ASSERT_TRUE(q) << c.text;
    EXPECT_EQ(q->role, c.role) << c.text;
    EXPECT_EQ(q->text, c.match) << c.text;
    EXPECT_FALSE(q->name || q->value || q->has || !q->states.empty()) << c.text;
  }
  for (const char* bad : {":", "", " : "}) {
    auto q = parse_selector(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(q.error().message, "Selector must constrain at least role or text");
    EXPECT_EQ(q.error().suggestion,
              "Use forms like \"button:Submit\", \"button\", or \":Saved!\".");
  }
}

TEST(SelectorWait, APresentElementIsSavedAsASnapshotAfterOneCheck) {
  Scene s;
  auto found = s.wait("button:Save", 5'000);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(s.clock.sleeps, 0);
  EXPECT_EQ(s.adapter.reads, 2);  // the locator's check, then one full observation
  EXPECT_EQ(found->at("elapsed_ms"), 0);
  EXPECT_EQ(found->at("matched_selector"), "button:Save");
  const std::string id = found->at("snapshot_id");
  EXPECT_TRUE(fs::exists(refmap_path(s.session(), id)));
  EXPECT_NE(found->at("tree").dump().find("\"@" + id + ":e"), std::string::npos);
}

TEST(SelectorWait, AbsenceIsSeenAtTheFirstPollAfterTheChange) {
  Scene s;
  s.press_save();
  auto gone = s.wait(":saving", 5'000, true);
  ASSERT_TRUE(gone) << gone.error().message;
  // Polls at 0, 100 and 200 ms: the label reads "Saved" from 200 ms on.
  EXPECT_EQ(s.clock.sleeps, 2);
  EXPECT_EQ(*gone, (json{{"elapsed_ms", 200},
                         {"gone", true},
                         {"matched_selector", ":saving"},
                         {"target_absent", true}}));
}

TEST(SelectorWait, AnApplicationThatQuitIsAbsent) {
  Scene s;
  ASSERT_TRUE(s.f.desktop->terminate(s.f.desktop->pid_of("Editor")));
  auto gone = s.wait("button:Save", 5'000, true);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->at("gone"), true);
  EXPECT_EQ(s.clock.sleeps, 0);
}

TEST(SelectorWait, TimeoutsCountCharactersAndKeepTheLastObservation) {
  Scene s;
  const struct {
    const char* selector;
    bool absent;
    const char* message;
  } cases[] = {
      {"checkbox", false, "Selector (8 chars) did not appear within 0ms"},
      {"button", true, "Selector (6 chars) did not disappear within 0ms"},
      {":\xc3\xa4\xc3\xa4\xc3\xa4", false, "Selector (4 chars) did not appear within 0ms"}};
  for (const auto& c : cases) {
    auto late = s.wait(c.selector, 0, c.absent);
    ASSERT_FALSE(late) << c.selector;
    EXPECT_EQ(late.error().code, ErrorCode::Timeout);
    EXPECT_EQ(late.error().message, c.message);
    EXPECT_EQ(late.error().suggestion, "The target application may be busy or unresponsive");
    const json& details = *late.error().details;
    EXPECT_EQ(details.at("kind"), "wait_timeout");
    EXPECT_EQ(details.at("gone"), c.absent);
    EXPECT_EQ(details.at("timeout_ms"), 0);
    ASSERT_TRUE(details.contains("snapshot_id"));
    EXPECT_TRUE(fs::exists(refmap_path(s.session(), details.at("snapshot_id").get<std::string>())));
  }
}

TEST(SelectorWait, AnIncompleteCheckIsTheLastError) {
  // The label's role cannot be read: no check of the window is complete.
  Scene s(editor_scene(200, json::array({{{"element", "status"},
                                          {"call", "copy"},
                                          {"name", "AXRole"},
                                          {"steps", {{{"error", -25201}, {"times", 1000}}}}}})));
  auto late = s.wait("checkbox", 300);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  const json& details = *late.error().details;
  EXPECT_EQ(details.at("last_error"), (json{{"kind", "locator_incomplete"}})) << details.dump();
  EXPECT_TRUE(details.contains("snapshot_id"));
  // Absence cannot be proven by such a read either.
  auto still = s.wait("checkbox", 300, true);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message, "Selector (8 chars) did not disappear within 300ms");
}

TEST(SelectorWait, AnUnknownRoleFailsAtTheFirstCheck) {
  Scene s;
  auto bad = s.wait("AXButton", 5'000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(bad.error().message, "Unknown role query 'AXButton'");
  EXPECT_EQ(s.clock.sleeps, 0);
}

json observe(Scene& s, const RefEntry& entry, PostActionWait wait) {
  return observe_after_uncertain_delivery(s.adapter, entry, wait, monotonic_now());
}

TEST(PostActionObservation, TheExpectedStateOnTheThirdPoll) {
  Scene s;
  const RefEntry save = macos::saved_unique_entry(s.f, "Save");
  s.press_save();
  const json seen = observe(s, save, {":saved", 5'000, false});
  EXPECT_EQ(seen.at("kind"), "post_action_observation");
  EXPECT_EQ(seen.at("outcome"), "expected_state_observed") << seen.dump();
  EXPECT_EQ(seen.at("selector_matches"), true);
  EXPECT_EQ(seen.at("expected"), "present");
  EXPECT_EQ(seen.at("elapsed_ms"), 200);
  EXPECT_EQ(seen.at("surface"), "window");
  EXPECT_EQ(seen.at("source_window_id"), "w-3");
  EXPECT_EQ(seen.at("process_identity"),
            (json{{"pid", save.pid}, {"process_instance", *save.process_instance}}));
  EXPECT_FALSE(seen.contains("process_state"));
}

TEST(PostActionObservation, AnExitedProcessEndsItAtOnce) {
  Scene s;
  const RefEntry save = macos::saved_unique_entry(s.f, "Save");
  ASSERT_TRUE(s.f.desktop->terminate(static_cast<pid_t>(save.pid)));
  const json seen = observe(s, save, {":saved", 5'000, false});
  EXPECT_EQ(seen.at("outcome"), "process_exited") << seen.dump();
  EXPECT_EQ(seen.at("process_state"), "exited");
  EXPECT_EQ(s.clock.sleeps, 0);
}

TEST(PostActionObservation, AnApplicationThatStallsIsUnavailable) {
  // Every role read of the application stalls; the entry is the application's own root.
  Scene s(editor_scene(200, json::array({{{"element", "app"},
                                          {"call", "copy"},
                                          {"name", "AXRole"},
                                          {"steps", {{{"error", -25204}, {"times", 1000}}}}}})));
  RefEntry root = macos::saved_unique_entry(s.f, "Save");
  root.source_window_id.reset();
  root.source_window_title = "";
  const json seen = observe(s, root, {":saved", 300, false});
  EXPECT_EQ(seen.at("outcome"), "owner_unavailable") << seen.dump();
  EXPECT_EQ(seen.at("process_state"), "unresponsive");
  EXPECT_FALSE(seen.contains("source_window_id"));
}

TEST(PostActionObservation, WhatCannotBeObservedSaysWhy) {
  Scene s;
  RefEntry save = macos::saved_unique_entry(s.f, "Save");
  RefEntry anonymous = save;
  anonymous.process_instance.reset();
  const json unknown = observe(s, anonymous, {":saved", 5'000, false});
  EXPECT_EQ(unknown.at("outcome"), "identity_unavailable");
  EXPECT_EQ(unknown.at("process_identity").at("process_instance"), nullptr);
  EXPECT_EQ(s.adapter.owner_calls + s.adapter.reads, 0);

  const json invalid = observe(s, save, {":saved", 86'400'001, false});
  EXPECT_EQ(invalid.at("outcome"), "observation_failed");
  EXPECT_EQ(invalid.at("last_observation_error").at("code"), "INVALID_ARGS");
  EXPECT_EQ(s.adapter.owner_calls + s.adapter.reads, 0);
}

}  // namespace
}  // namespace tendril
