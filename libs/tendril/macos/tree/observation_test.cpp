#include <gtest/gtest.h>

#include <functional>

#include "common/clock/clock.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

TEST(MacosObservation, ObservesAWindowInNativeOrderAndReleasesEveryHandle) {
  Fixture f(scene("notes_form.json"));
  const Deadline d = deadline_after_ms(5000).value();
  {
    auto snapshot = f.adapter.observe_tree(f.window(), SnapshotOptions{}, d);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    const SnapshotNode& root = snapshot->root;
    EXPECT_EQ(root.role, "window");
    EXPECT_EQ(root.name, "Untitled");
    ASSERT_EQ(root.children.size(), 2u);
    const SnapshotNode& form = root.children[0];
    EXPECT_EQ(form.role, "group");
    ASSERT_EQ(form.children.size(), 2u);
    EXPECT_EQ(form.children[0].role, "button");
    EXPECT_EQ(form.children[0].name, "OK");
    EXPECT_EQ(form.children[0].available_actions, std::vector<std::string>{"Click"});
    EXPECT_EQ(form.children[0].native_id,
              (ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"}));
    EXPECT_EQ(form.children[0].bounds, (Rect{120, 300, 80, 24}));
    EXPECT_EQ(form.children[1].role, "checkbox");
    EXPECT_EQ(form.children[1].available_actions, (std::vector<std::string>{"Click", "Toggle"}));
    EXPECT_EQ(root.children[1].name, "Ready");  // a static text is named by its value
    EXPECT_EQ(snapshot->nodes_observed, 5u);
  }
  EXPECT_EQ(f.desktop->retained(), 0);

  // Every call to the application arrived with a time-out armed that ends by the deadline.
  const auto calls = f.desktop->calls();
  ASSERT_FALSE(calls.empty());
  const std::int64_t expiry_ns = d.expiry.secs * 1'000'000'000ll + d.expiry.nanos;
  for (const auto& call : calls) {
    ASSERT_GT(call.armed_timeout_s, 0.0f) << call.call << " " << call.name;
    EXPECT_LE(call.armed_timeout_s, 0.25f + 1e-6f);
    EXPECT_LE(call.armed_at_ns + static_cast<std::int64_t>(call.armed_timeout_s * 1e9),
              expiry_ns + 1000);
  }
}

TEST(MacosObservation, DepthAndNodeBudgetsCutTheReadWithoutFailingIt) {
  Fixture f(scene("notes_form.json"));
  {
    TreeLimits limits = limits_for(5000);
    limits.max_depth = 1;
    auto cut = f.observe(limits);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->complete);
    const ObservedNode* form = find_named(*cut, "Details");
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->children.empty());
    EXPECT_EQ(form->children_count, 2u);

    limits = limits_for(5000);
    limits.max_nodes = 3;
    auto small = f.observe(limits);
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->complete);
    EXPECT_EQ(small->nodes.size(), 3u);
    EXPECT_GE(small->query_stats.traversal.limits.node_hits, 1u);
  }
  {
    // A child list that stays short of its count through three reads holds fewer children
    // than it reported.
    Fixture growing(scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "form",
        "call": "count", "name": "AXChildren", "steps": [{"extra_count": 1, "times": 6}]}]})")));
    auto tree = growing.observe(limits_for(5000));
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->complete);
    EXPECT_EQ(find_named(*tree, "Details")->children.size(), 2u);
  }
  EXPECT_EQ(f.desktop->retained(), 0);
}

TEST(MacosObservation, WebWrappersDoNotCountAsLevels) {
  Fixture f(scene("web_wrappers.json"));
  TreeLimits limits = limits_for(5000);
  limits.max_depth = 2;
  auto tree = f.observe(limits);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->complete);
  const ObservedNode* link = find_named(*tree, "Home");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(tree->logical_depths[link->index], 2);
  EXPECT_EQ(link->native_path.size(), 4u);
  EXPECT_EQ(tree->query_stats.traversal.web_wrapper_nodes, 2u);
}

TEST(MacosObservation, AnIncompleteReadFailsTheSnapshotWithWhatWasObserved) {
  Fixture f(
      scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "agree", "call": "copy",
                         "name": "AXTitle", "steps": [{"error": -25204}]}]})")));
  auto snapshot =
      f.adapter.observe_tree(f.window(), SnapshotOptions{}, deadline_after_ms(5000).value());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().code, ErrorCode::Timeout);
  EXPECT_EQ(snapshot.error().message, "Accessibility observation was incomplete");
  EXPECT_EQ(snapshot.error().details->at("kind"), "observation_incomplete");
  EXPECT_EQ(snapshot.error().details->at("nodes_observed"), 5);
  EXPECT_EQ(snapshot.error().details->at("query_stats").at("reads").at("cannot_complete"), 1);
}

TEST(MacosObservation, AScriptedDelayMovesTheClockExactly) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  // An action is armed with the write time-out (half of what is left), so a 300 ms reply
  // is waited for.
  Fixture f(
      scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "ok", "call": "perform",
                         "name": "AXPress", "steps": [{"delay_ms": 300}]}]})")));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  DispatchRequest press;
  press.element = find_named(*tree, "OK")->properties.element;
  press.action.kind = ActionKind::Click;
  const auto before = clock.now();
  ASSERT_TRUE(f.adapter.perform_element_action(press, deadline_after_ms(5000).value()));
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(300));

  // A reply slower than the armed time-out is given up on at 250 ms, and the node's role
  // is then unknown rather than guessed.
  Fixture slow(scene_with("notes_form.json",
                          json::parse(R"({"scripts": [{"element": "ok", "call": "multiple",
                            "steps": [{"delay_ms": 2000}]}]})")));
  const auto start = clock.now();
  auto cut = slow.observe(limits_for(1000));
  ASSERT_TRUE(cut);
  // The window list's two agreeing captures 5 ms apart, then the read given up.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(255));
  EXPECT_FALSE(cut->complete);
  EXPECT_EQ(cut->query_stats.reads.cannot_complete, 1u);
}

TEST(MacosTokens, ElementTokensAreTheElementsBytesAndDieWithIt) {
  Fixture f(scene("notes_form.json"));
  ASSERT_TRUE(f.adapter.element_tokens_available());
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const ObservedNode* ok = find_named(*tree, "OK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->properties.retained_object, "axtok1:" + token_hex(*f.desktop, "ok"));

  const RefEntry entry = saved_ok(f, *tree);
  auto live = f.adapter.resolve_element_token(entry, deadline_after_ms(5000).value());
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(MacosAdapter::element_of(*live)->id(), f.desktop->element("ok").id());

  f.desktop->kill_element("ok");
  auto dead = f.adapter.resolve_element_token(entry, deadline_after_ms(5000).value());
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().code, ErrorCode::StaleRef);

  Fixture off(
      scene_with("notes_form.json", json::parse(R"({"faults": {"element_tokens": false}})")));
  EXPECT_FALSE(off.adapter.element_tokens_available());
  auto plain = off.observe(limits_for(5000));
  ASSERT_TRUE(plain);
  for (const auto& n : plain->nodes) EXPECT_FALSE(n.properties.retained_object);
}

TEST(MacosRenderer, ARendererIsActivatedOnceAndThenObservedWhole) {
  struct Case {
    const char* attribute;
    std::chrono::milliseconds settle;
  } cases[] = {{"AXManualAccessibility", std::chrono::milliseconds(0)},
               {"AXEnhancedUserInterface", std::chrono::milliseconds(2000)}};
  for (const auto& c : cases) {
    pelto::clock::TestClock clock;
    pelto::clock::ScopedClock installed(clock);
    std::string text = read_fixture("renderer.json");
    text.replace(text.find("AXManualAccessibility"), std::strlen("AXManualAccessibility"),
                 c.attribute);
    Fixture chat(dt::SimulatedDesktop::parse(text).value());
    const WindowRecord w = chat.window();
    auto before = chat.adapter.observe_target(ObservationRequest{1, SurfaceKind::Window, w},
                                              limits_for(10000));
    ASSERT_FALSE(before) << c.attribute;
    EXPECT_EQ(before.error().code, ErrorCode::ActionNotSupported);
    EXPECT_EQ(before.error().details->at("renderer_accessibility_activation_required"), true);
    EXPECT_EQ(before.error().details->at("renderer_ready"), false);
    EXPECT_EQ(before.error().details->at("pid"), w.pid);

    InteractionLease lease;
    lease.deadline = deadline_after_ms(10000).value();
    const ProcessTarget target{static_cast<std::uint32_t>(w.pid), *w.process_instance};
    const auto start = clock.now();
    auto activated = chat.adapter.activate_renderer_accessibility(target, lease);
    ASSERT_TRUE(activated) << activated.error().message;
    EXPECT_EQ(clock.now() - start, c.settle);
    auto after = chat.observe(limits_for(10000));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_NE(find_named(*after, "Send"), nullptr);
    // Already on: nothing is written again.
    ASSERT_TRUE(chat.adapter.activate_renderer_accessibility(target, lease));
    const auto performed = chat.desktop->performed_actions();
    EXPECT_EQ(
        std::count(performed.begin(), performed.end(), fmt::format("Chat:set {}", c.attribute)), 1);
  }
  Fixture plain(scene("notes_form.json"));
  const WindowRecord w = plain.window();
  InteractionLease lease;
  lease.deadline = deadline_after_ms(5000).value();
  auto refused = plain.adapter.activate_renderer_accessibility(
      {static_cast<std::uint32_t>(w.pid), *w.process_instance}, lease);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::PlatformNotSupported);
  EXPECT_EQ(refused.error().message,
            "\"renderer accessibility activation\" is not supported on this platform");
}

// The Details group of notes_form.json as the root of a new observation.
ElementTarget details_root(Fixture& f) {
  const WindowRecord w = f.window();
  ElementTarget root;
  root.ref_text = "@s1:e2";
  root.element = to_handle(f.desktop->element("form"));
  root.entry.pid = static_cast<std::uint32_t>(w.pid);
  root.entry.process_instance = w.process_instance;
  root.entry.role = "group";
  root.entry.name = "Details";
  root.entry.source_app = w.app_name;
  root.entry.source_window_id = w.id;
  return root;
}

AdapterResult<RawObservation> observe_element(Fixture& f, const ElementTarget& root) {
  return f.adapter.observe_target(ObservationRequest{kElementScope, SurfaceKind::Window, {}, root},
                                  limits_for(5000));
}

TEST(MacosElementRoot, ObservesTheSubtreeOfAnEarlierElement) {
  Fixture f(scene("notes_form.json"));
  {
    auto raw = observe_element(f, details_root(f));
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->source.scope, ObservationSource::Scope::Element);
    EXPECT_EQ(raw->source.ref_text, "@s1:e2");
    EXPECT_EQ(raw->source.entry->name, "Details");
    EXPECT_EQ(raw->source.pid, static_cast<std::uint32_t>(f.window().pid));
    auto tree = build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->complete);
    ASSERT_EQ(tree->nodes.size(), 3u);
    EXPECT_EQ(*tree->nodes[0].properties.name.get(), "Details");
    EXPECT_EQ(*tree->nodes[1].properties.name.get(), "OK");
    EXPECT_EQ(tree->nodes[2].native_path, std::vector<std::uint64_t>{1});
  }
  EXPECT_EQ(f.desktop->retained(), 0);
}

TEST(MacosElementRoot, EachLocatorCheckAnswersBeforeAnyAccessibilityCall) {
  Fixture f(scene("notes_form.json"));
  const ElementTarget good = details_root(f);
  const auto [secs, micros] = parse_token_parts(*good.entry.process_instance);
  struct Case {
    std::function<void(ElementTarget&)> change;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {[](ElementTarget& t) { t.entry.process_instance.reset(); }, ErrorCode::StaleRef,
       "Live locator root has no process instance identity"},
      {[](ElementTarget& t) { t.entry.process_instance = ""; }, ErrorCode::StaleRef,
       "Live locator root has no process instance identity"},
      {[](ElementTarget& t) { t.entry.pid = 2'147'483'648u; }, ErrorCode::InvalidArgs,
       "Process id 2147483648 exceeds the macOS pid_t range"},
      {[](ElementTarget& t) { t.entry.process_instance = "macos-proc-v2:1:2"; },
       ErrorCode::StaleRef, "Live locator root has a malformed process instance identity"},
      {[&](ElementTarget& t) {
         t.entry.process_instance = fmt::format("{}{}:{}", kProcessTokenPrefix, secs + 1, micros);
       },
       ErrorCode::StaleRef, "Live locator root process instance is no longer running"},
      {[](ElementTarget& t) { t.element = NativeHandle{}; }, ErrorCode::StaleRef,
       "Live locator root handle is null or no longer valid"},
  };
  for (const auto& c : cases) {
    ElementTarget root = good;
    c.change(root);
    const std::size_t before = f.desktop->calls().size();
    auto raw = observe_element(f, root);
    ASSERT_FALSE(raw) << c.message;
    EXPECT_EQ(raw.error().code, c.code) << c.message;
    EXPECT_EQ(raw.error().message, c.message);
    EXPECT_EQ(f.desktop->calls().size(), before) << c.message;
  }
  ElementTarget foreign = good;
  foreign.element = NativeHandle{std::make_shared<int>(1), nullptr};
  auto refused = observe_element(f, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().suggestion, "Refresh the source snapshot and retry the locator");
  EXPECT_EQ(refused.error().details,
            (nlohmann::json{{"kind", "locator_root_invalid"}, {"root_ref", "@s1:e2"}}));

  f.desktop->kill_element("form");
  auto dead = observe_element(f, good);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(dead.error().message, "Live locator root is no longer a valid accessibility element");
  EXPECT_EQ(dead.error().details,
            (nlohmann::json{
                {"ax_error", -25202}, {"complete", false}, {"kind", "locator_root_invalid"}}));
}

TEST(MacosElementRoot, RendererReadinessIsCheckedWithTheSavedToken) {
  // A web area read before the enhanced interface is switched on still asks for activation,
  // under the process the saved entry names.
  std::string text = read_fixture("renderer.json");
  text.replace(text.find("AXManualAccessibility"), std::strlen("AXManualAccessibility"),
               "AXEnhancedUserInterface");
  Fixture chat(dt::SimulatedDesktop::parse(text).value());
  const WindowRecord w = chat.window();
  ElementTarget web;
  web.ref_text = "@s1:e1";
  web.element = to_handle(chat.desktop->element("webarea"));
  web.entry.pid = static_cast<std::uint32_t>(w.pid);
  web.entry.process_instance = w.process_instance;
  web.entry.role = "webarea";
  auto raw = observe_element(chat, web);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(raw.error().details->at("renderer_accessibility_activation_required"), true);
  EXPECT_EQ(raw.error().details->at("pid"), w.pid);
}

}  // namespace
}  // namespace tendril::macos
