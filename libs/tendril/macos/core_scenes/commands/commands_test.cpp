#include "tendril/core/commands/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>

#include "common/clock/clock.hpp"
#include "tendril/core/commands/post_action_observation.hpp"
#include "tendril/core/refs/ref_map.hpp"
#include "tendril/core/trace/trace_read.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/overlay_listener.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using Nanos = std::chrono::nanoseconds;

// The test clock, counting the pauses between polls; the window list's 5 ms pause between its
// two captures is not one of them.
class CountingClock final : public pelto::clock::Clock {
 public:
  Nanos now() override { return base.now(); }
  void sleep_for(Nanos d) override {
    if (d != std::chrono::milliseconds(5)) ++sleeps;
    base.sleep_for(d);
  }
  pelto::clock::TestClock base;
  int sleeps = 0;
};

// The macOS adapter counting the tree reads (the locator's and the full observations) and the
// calls that find an owner, with its interaction lease in a runtime folder of the test's own,
// and letting a test refuse the dispatch.
class CountingAdapter final : public macos::MacosAdapter {
 public:
  CountingAdapter(const macos::Fixture& f, fs::path runtime)
      : MacosAdapter(f.desktop, dt::system_process_table()), runtime_(std::move(runtime)) {}
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override {
    ++leases;
    return acquire_interaction_lease_in(runtime_, std::nullopt, d);
  }
  AdapterResult<DispatchOutcome> perform_element_action(const DispatchRequest& request,
                                                        Deadline d) const override {
    if (refuse) return std::unexpected(*refuse);
    return MacosAdapter::perform_element_action(request, d);
  }
  AdapterResult<std::optional<FocusedElement>> focused_element(std::optional<std::uint32_t> pid,
                                                               Deadline d) const override {
    ++focus_reads;
    return MacosAdapter::focused_element(pid, d);
  }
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
  mutable std::atomic<int> leases{0};
  mutable std::atomic<int> focus_reads{0};
  std::optional<AdapterError> refuse;

 private:
  fs::path runtime_;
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
                     {{"value", "Saving"}, {"frame", {10, 50, 80, 20}}}),
                node("note", "AXTextField", "",
                     {{"value", ""}, {"focused", true}, {"frame", {10, 80, 200, 20}}})}}}}}}},
         {"behaviours",
          {{{"element", "save"},
            {"action", "AXPress"},
            {"delay_ms", delay_ms},
            {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Saved"}}}}}}}}},
      {"scripts", scripts}};
}

struct Scene : macos::CommandHome {
  explicit Scene(json doc = editor_scene()) : f(macos::scene_of(doc)), adapter(f, runtime()) {
    context.session_id = "s1";
  }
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
  fs::path session() const { return home.path() / "state" / "sessions" / "s1"; }
  // Tracing and artifacts on, into the session's trace directory.
  void trace() {
    context.trace = SessionTrace::to_session_directory(session() / "trace");
    context.capture_artifacts = true;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    auto read = read_session_trace(session() / "trace");
    if (read) {
      for (const json& e : read->events) names.push_back(e.value("event", ""));
    }
    return names;
  }
  // A snapshot of the editor's window, and the reference of its element `name`.
  std::string ref_of(std::string_view name) {
    auto shot = take_snapshot(adapter, SnapshotRequest{SnapshotOptions{}, {"Editor", {}}}, context);
    EXPECT_TRUE(shot) << (shot ? "" : shot.error().message);
    if (!shot) return {};
    for (const SnapshotNode& n : shot->tree.children) {
      if (n.name == name && n.ref_id) return *n.ref_id;
    }
    ADD_FAILURE() << name << " has no reference";
    return {};
  }
  AdapterResult<json> act(const std::string& ref, std::optional<PostActionWait> wait) {
    context.post_action_wait = std::move(wait);
    RefActionRequest click;
    click.action.kind = ActionKind::Click;
    return execute_by_ref(adapter, ActByRefRequest{{2'000, ref}, click}, context);
  }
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
  EXPECT_EQ(s.adapter.reads, 2);           // the locator's check, then one full observation
  EXPECT_EQ(found->at("elapsed_ms"), 10);  // two window lists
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
  // Polls at 0, 100 and 200 ms, each after a window list of 5 ms: the label reads "Saved"
  // from 200 ms on.
  EXPECT_EQ(s.clock.sleeps, 2);
  EXPECT_EQ(*gone, (json{{"elapsed_ms", 215},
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
      // The button is there, but 0 ms leave its first check no time.
      {"button", false, "Selector (6 chars) did not appear within 0ms"},
      {"checkbox", true, "Selector (8 chars) did not disappear within 0ms"},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", false, "Selector (4 chars) did not appear within 0ms"}};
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
    // Nothing of the timeout is left for an observation to report.
    EXPECT_FALSE(details.contains("snapshot_id"));
  }
  // The observation made as the timeout nears is the one reported and saved.
  auto late = s.wait("button:Publish", 300);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Selector (14 chars) did not appear within 300ms");
  const json& details = *late.error().details;
  ASSERT_TRUE(details.contains("snapshot_id"));
  EXPECT_TRUE(fs::exists(refmap_path(s.session(), details.at("snapshot_id").get<std::string>())));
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
  // A match stands even in such a read: the button before the label is found.
  auto found = s.wait("button:save", 5'000);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->at("matched_selector"), "button:save");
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

// Every "lease_hold_ms" under an "auto_wait" object.
std::vector<json> lease_holds(const json& value) {
  std::vector<json> out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "auto_wait" && it->is_object())
        out.push_back(it->value("lease_hold_ms", json()));
      auto inner = lease_holds(*it);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (value.is_array()) {
    for (const json& v : value) {
      auto inner = lease_holds(v);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

TEST(ExecuteByRef, TheLeaseHoldIsStampedWhereverTheReportGoes) {
  Scene s;
  s.trace();
  const std::string save = s.ref_of("Save");
  auto plain = s.act(save, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ(lease_holds(*plain).size(), 1u) << plain->dump();
  EXPECT_TRUE(lease_holds(*plain)[0].is_number_unsigned());

  auto waited = s.act(save, PostActionWait{":saved", 5'000, false});
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(waited->at("matched_selector"), ":saved");
  EXPECT_EQ(waited->at("after_action").at("action"), "click");
  ASSERT_EQ(lease_holds(*waited).size(), 1u);
  EXPECT_TRUE(lease_holds(waited->at("after_action"))[0].is_number_unsigned());
  // The lease was released before the wait: another command could take it meanwhile.
  EXPECT_EQ(s.adapter.leases, 2);

  auto late = s.act(save, PostActionWait{"checkbox", 300, false});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  const json& details = *late.error().details;
  EXPECT_EQ(details.at("after_action").at("action"), "click");
  ASSERT_EQ(lease_holds(details).size(), 1u);
  EXPECT_TRUE(lease_holds(details)[0].is_number_unsigned());
  EXPECT_EQ(late.error().delivery, report_delivery(details.at("after_action")));
  const auto names = s.events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "action.artifacts"), 3);
}

TEST(ExecuteByRef, ABadWaitFailsBeforeTheReferenceIsRead) {
  Scene s;
  s.trace();
  for (PostActionWait wait : {PostActionWait{":", 1'000, false}, PostActionWait{"  ", 1'000, false},
                              PostActionWait{"button", 86'400'001, false}}) {
    auto bad = s.act("@s1x2y3z4:e1", wait);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::InvalidArgs) << wait.selector;
  }
  EXPECT_EQ(s.events(), std::vector<std::string>{});
  EXPECT_EQ(s.adapter.leases, 0);
}

TEST(ExecuteByRef, AnUncertainDeliveryIsLookedAtAgain) {
  Scene s;
  const std::string save = s.ref_of("Save");
  AdapterError uncertain = adapter_error(ErrorCode::ActionFailed, "The press may have landed");
  uncertain.details = "press timed out";
  uncertain.delivery = DispatchDisposition::DeliveryUncertain;
  s.adapter.refuse = uncertain;
  auto bare = s.act(save, std::nullopt);
  auto watched = s.act(save, PostActionWait{"button:save", 1'000, false});
  ASSERT_FALSE(bare);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().code, bare.error().code);
  EXPECT_EQ(watched.error().message, bare.error().message);
  EXPECT_EQ(watched.error().delivery, DispatchDisposition::DeliveryUncertain);
  const json& details = *watched.error().details;
  EXPECT_EQ(details.at("adapter_details"), *bare.error().details);
  EXPECT_EQ(details.at("post_action_observation").at("kind"), "post_action_observation");
  EXPECT_EQ(details.at("post_action_observation").at("outcome"), "expected_state_observed");

  AdapterError refused = not_delivered(adapter_error(ErrorCode::ActionNotSupported, "No press"));
  s.adapter.refuse = refused;
  bare = s.act(save, std::nullopt);
  watched = s.act(save, PostActionWait{"button:save", 1'000, false});
  ASSERT_FALSE(bare);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().message, bare.error().message);
  EXPECT_EQ(watched.error().details, bare.error().details);
}

TEST(KeyCombo, TheLastPieceIsTheKeyAndTheOthersItsModifiers) {
  const struct {
    const char* text;
    std::vector<std::string> modifiers;
    const char* key;
  } cases[] = {
      {"cmd+v", {"cmd"}, "v"},    {"Cmd + Shift + T", {"cmd", "shift"}, "t"},
      {"A", {"shift"}, "a"},      {"a", {}, "a"},
      {"cmd+A", {"cmd"}, "a"},    {"Control+Option+Meta+Win+x", {"ctrl", "alt", "cmd", "cmd"}, "x"},
      {"cmd+\ta", {"cmd"}, "\ta"}};
  for (const auto& c : cases) {
    auto combo = parse_key_combo(c.text);
    ASSERT_TRUE(combo) << c.text;
    EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(combo->key, c.key) << c.text;
  }
  const struct {
    const char* text;
    const char* message;
  } bad[] = {{"ctrl+", "Empty key combo"},
             {"", "Empty key combo"},
             {"   ", "Empty key combo"},
             {"opt+a", "Unknown modifier: 'opt'"},
             {"cmd++a", "Unknown modifier: ''"}};
  for (const auto& b : bad) {
    auto combo = parse_key_combo(b.text);
    ASSERT_FALSE(combo) << b.text;
    EXPECT_EQ(combo.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(combo.error().message, b.message);
    EXPECT_EQ(combo.error().delivery, DispatchDisposition::NotDelivered);
  }
}

TEST(KeyCombo, AQuitShortcutIsRefusedBeforeTheLease) {
  Scene s;
  auto quit = press_key_combo(s.adapter, KeyComboRequest{" Cmd + Q "}, s.context);
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().code, ErrorCode::PolicyDenied);
  EXPECT_EQ(quit.error().message,
            "Key combo ' Cmd + Q ' is blocked for safety; pass --force to override");
  EXPECT_EQ(quit.error().suggestion,
            "Use an explicit mouse/focus command if physical interaction is intended");
  EXPECT_EQ(quit.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_EQ(s.adapter.leases, 0);
  EXPECT_TRUE(s.f.desktop->events().empty());
}

TEST(KeyCombo, ThePressTypesIntoTheFocusedField) {
  Scene s;
  auto typed = press_key_combo(s.adapter, KeyComboRequest{"A"}, s.context);
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(s.f.desktop->attribute("note", "AXValue"), (dt::AxValue{dt::to_utf16("A")}));
  EXPECT_EQ(s.f.desktop->events().size(), 2u);  // key-down and key-up at the event tap
  EXPECT_EQ(typed->at("action"), "press_key");
  EXPECT_EQ(typed->at("steps"), (json::array({{{"label", "CGEventPost"},
                                               {"mechanism", "physical_synthetic"},
                                               {"outcome", "succeeded"},
                                               {"verified", false}}})));
  EXPECT_EQ(typed->at("disposition").at("delivery"), "delivered_unverified");
  EXPECT_EQ(s.adapter.leases, 1);
  EXPECT_EQ(s.adapter.focus_reads, 0);  // presentation is off

  // With the agent cursor shown, it follows the caret of the focused field once it holds still.
  macos::OverlayListener overlay("s1");
  s.context.cursor.enabled = true;
  s.context.cursor.session_id = "s1";
  ASSERT_TRUE(press_key_combo(s.adapter, KeyComboRequest{"b"}, s.context));
  EXPECT_EQ(s.adapter.focus_reads, 4);  // at 0, 20, 40 and 60 ms
  const auto controls = overlay.controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_NE(controls.back().find("caret_follow"), std::string::npos) << controls.back();
}

// A sign-in form: a name field with the keyboard focus, a secure password field, and a button
// whose press shows "Signed in" a little later.
json sign_in_scene() {
  return {{"applications",
           {{{"name", "Portal"},
             {"key", "app"},
             {"frontmost", true},
             {"windows",
              {{{"number", 5},
                {"title", "Sign in"},
                {"bounds", {0, 0, 400, 300}},
                {"tree",
                 {{"key", "window"},
                  {"children",
                   {node("user", "AXTextField", "Name",
                         {{"value", ""},
                          {"focused", true},
                          {"settable", {"AXValue", "AXFocused", "AXSelectedText"}},
                          {"frame", {10, 10, 200, 20}}}),
                    node("password", "AXTextField", "Password",
                         {{"subrole", "AXSecureTextField"},
                          {"value", ""},
                          {"settable", {"AXValue", "AXFocused", "AXSelectedText"}},
                          {"frame", {10, 40, 200, 20}}}),
                    node("go", "AXButton", "Sign in",
                         {{"frame", {10, 70, 80, 24}}, {"actions", {"AXPress"}}}),
                    node("status", "AXStaticText", "",
                         {{"value", "Signed out"}, {"frame", {10, 100, 200, 20}}})}}}}}}},
             {"behaviours",
              {{{"element", "go"},
                {"action", "AXPress"},
                {"delay_ms", 150},
                {"set",
                 {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Signed in"}}}}}}}}}};
}

bool file_holds(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  return content.find(text) != std::string::npos;
}

TEST(Commands, ALocatorNestedAHundredThousandDeepIsRefusedBeforeTheTreeIsRead) {
  Scene s;
  LocatorQuery deep;
  LocatorQuery* at = &deep;
  for (int i = 1; i < 100'000; ++i) {
    at->has = std::make_unique<LocatorQuery>();
    at = at->has.get();
  }
  auto refused = resolve_locator(s.adapter, LocatorRequest{deep, {"Editor", {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(refused.error().message, "LocatorQuery may contain at most 64 recursive clauses");
  EXPECT_EQ(s.adapter.reads, 0);
}

// renderer.json whose activation write takes 800 ms, without element tokens, so that every
// reference is found again through a read of the renderer's tree.
json slow_renderer_scene() {
  std::string text = macos::read_fixture("renderer.json");
  const std::string send = R"("title": "Send",)";
  text.insert(text.find(send) + send.size(), R"( "frame": [20, 20, 80, 24],)");
  json doc = json::parse(text);
  doc["scripts"] = {{{"element", "Chat"},
                     {"call", "set"},
                     {"name", "AXManualAccessibility"},
                     {"steps", {{{"delay_ms", 800}, {"times", 100}}}}}};
  doc["faults"] = {{"element_tokens", false}};
  return doc;
}

const json kEmptyRenderer = {{{"element", "chat"},
                              {"call", "count"},
                              {"name", "AXChildren"},
                              {"steps", {{{"error", dt::kAXErrorNoValue}, {"times", 100'000}}}}}};

TEST(Commands, EachCommandEndsByItsTimeoutWhileTheRendererSwitchesOn) {
  using std::chrono::milliseconds;
  const SnapshotTarget chat{"Chat", {}};
  LocatorQuery send;
  send.role = "button";
  send.name = "send";
  struct Case {
    const char* name;
    std::function<AdapterResult<json>(Scene&, const std::string& ref)> run;
  } cases[] = {
      {"take_snapshot",
       [&](Scene& s, const std::string&) -> AdapterResult<json> {
         auto shot = take_snapshot(s.adapter, SnapshotRequest{SnapshotOptions{}, chat, 1'000});
         if (!shot) return std::unexpected(shot.error());
         return json(shot->refs.inner.size());
       }},
      {"resolve_locator",
       [&](Scene& s, const std::string&) -> AdapterResult<json> {
         auto found = resolve_locator(s.adapter, LocatorRequest{send, chat, {}, 1'000});
         if (!found) return std::unexpected(found.error());
         return json(found->match_count);
       }},
      {"wait_for_selector",
       [&](Scene& s, const std::string&) { return s.wait("button:Send", 1'000, false, "Chat"); }},
      {"execute_by_ref",
       [&](Scene& s, const std::string& ref) {
         RefActionRequest click;
         click.action.kind = ActionKind::Click;
         return execute_by_ref(s.adapter, ActByRefRequest{{1'000, ref}, click}, s.context);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(slow_renderer_scene());
    // A reference to Send, saved while the renderer showed its tree; then it switches off and,
    // once on again, never shows its tree.
    auto shot =
        take_snapshot(s.adapter, SnapshotRequest{SnapshotOptions{}, chat, 5'000}, s.context);
    ASSERT_TRUE(shot) << shot.error().message;
    ASSERT_EQ(shot->tree.children.size(), 1u);
    const std::string ref = shot->tree.children[0].children.at(0).ref_id.value_or("");
    s.f.desktop->set_attribute("Chat", "AXManualAccessibility", dt::AxValue{false});
    s.f.desktop->script_calls(kEmptyRenderer);

    const auto start = s.clock.now();
    auto done = c.run(s, ref);
    EXPECT_LE(s.clock.now() - start, milliseconds(1'000));
    // The switch is written within what is left of the timeout, which its 800 ms outlast: the
    // renderer is reported as not answering it.
    ASSERT_FALSE(done) << done->dump();
    EXPECT_EQ(done.error().code, ErrorCode::AppUnresponsive) << done.error().message;
  }
}

TEST(Commands, ASignInThroughThePublicCommands) {
  constexpr std::string_view kSecret = "hunter2-Zq9";
  Scene s(sign_in_scene());
  s.trace();
  const CommandContext& context = s.context;

  auto shot = take_snapshot(s.adapter, SnapshotRequest{SnapshotOptions{}, {"Portal", {}}}, context);
  ASSERT_TRUE(shot) << shot.error().message;
  std::map<std::string, std::string> refs;
  for (const SnapshotNode& n : shot->tree.children) {
    if (n.ref_id) refs[n.name.value_or("")] = *n.ref_id;
  }
  ASSERT_TRUE(refs.contains("Name") && refs.contains("Password") && refs.contains("Sign in"));

  LocatorQuery secure;
  secure.role = "textfield";
  secure.name = "password";
  auto found = resolve_locator(s.adapter, LocatorRequest{secure, {"Portal", {}}}, context);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->match_count, 1u);
  EXPECT_EQ(found->matches.at(0).name, "Password");

  auto type = [&](const std::string& ref, std::string_view text) {
    RefActionRequest request;
    request.action.kind = ActionKind::Type;
    request.action.text = std::string(text);
    request.allow_focus_change = true;
    return execute_by_ref(s.adapter, ActByRefRequest{{2'000, ref}, request}, context);
  };
  auto named = type(refs["Name"], "ada");
  ASSERT_TRUE(named) << named.error().message;
  auto secret = type(refs["Password"], kSecret);
  ASSERT_TRUE(secret) << secret.error().message;

  s.context.post_action_wait = PostActionWait{":Signed in", 2'000, false};
  RefActionRequest click;
  click.action.kind = ActionKind::Click;
  auto signed_in =
      execute_by_ref(s.adapter, ActByRefRequest{{2'000, refs["Sign in"]}, click}, context);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->at("matched_selector"), ":Signed in");
  s.context.post_action_wait.reset();

  auto all = press_key_combo(s.adapter, KeyComboRequest{"cmd+a"}, context);
  ASSERT_TRUE(all) << all.error().message;

  EXPECT_EQ(s.f.desktop->attribute("user", "AXValue"), (dt::AxValue{dt::to_utf16("ada")}));
  EXPECT_EQ(s.f.desktop->attribute("password", "AXValue"),
            (dt::AxValue{dt::to_utf16(std::string(kSecret))}));
  EXPECT_EQ(s.f.desktop->attribute("status", "AXValue"), (dt::AxValue{dt::to_utf16("Signed in")}));
  const auto events = s.f.desktop->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].flags & dt::kFlagCommand, 0u);

  // Every step left its events, in the order the steps ran.
  const auto names = s.events();
  const std::vector<std::string> steps = {
      "snapshot.saved",    "ref.resolve.start", "ref.resolve.entry", "action.artifacts",
      "ref.resolve.start", "ref.resolve.entry", "action.artifacts",  "ref.resolve.start",
      "ref.resolve.entry", "snapshot.saved",    "action.artifacts"};
  auto at = names.begin();
  for (const std::string& step : steps) {
    at = std::find(at, names.end(), step);
    ASSERT_NE(at, names.end()) << step << " missing in order among " << json(names).dump();
    ++at;
  }

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(s.session())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_GT(files.size(), 3u);
  for (const fs::path& file : files) EXPECT_FALSE(file_holds(file, kSecret)) << file;
}

}  // namespace
}  // namespace tendril
