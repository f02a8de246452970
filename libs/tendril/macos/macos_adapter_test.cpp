#include "tendril/macos/macos_adapter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/clock/clock.hpp"
#include "tendril/macos/process_identity.hpp"
#include "tendril/macos/role_mapping.hpp"
#include "tests/support/eventually.hpp"

namespace tendril::macos {
namespace {

namespace dt = pelto::desktop;
using nlohmann::json;

std::string fixture(std::string_view name) {
  return std::string(PELTO_SOURCE_DIR) + "/tests/fixtures/desktop/" + std::string(name);
}

std::shared_ptr<dt::SimulatedDesktop> scene(std::string_view name) {
  auto d = dt::SimulatedDesktop::load(fixture(name));
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

std::string read_fixture(std::string_view name) {
  FILE* f = std::fopen(fixture(name).c_str(), "rb");
  std::string text;
  char buf[4096];
  for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) std::fclose(f);
  return text;
}

// A scene file with a patch merged in (faults, scripts).
std::shared_ptr<dt::SimulatedDesktop> scene_with(std::string_view name, const json& patch) {
  json doc = json::parse(read_fixture(name));
  doc.merge_patch(patch);
  auto d = dt::SimulatedDesktop::parse(doc.dump());
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

struct Fixture {
  explicit Fixture(std::shared_ptr<dt::SimulatedDesktop> d)
      : desktop(std::move(d)), adapter(desktop, dt::system_process_table()) {}
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  MacosAdapter adapter;

  WindowRecord window(std::size_t i = 0) {
    auto windows = adapter.list_windows({}, deadline_after_ms(5000).value());
    EXPECT_TRUE(windows && windows->size() > i);
    return windows ? windows->at(i) : WindowRecord{};
  }
  AdapterResult<ObservedTree> observe(const TreeLimits& limits) {
    auto raw = adapter.observe_target(ObservationRequest{1, SurfaceKind::Window, window()}, limits);
    if (!raw) return std::unexpected(raw.error());
    return build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
  }
};

TreeLimits limits_for(std::uint64_t ms) {
  TreeLimits limits;
  limits.deadline = deadline_after_ms(ms).value();
  return limits;
}

const ObservedNode* find_named(const ObservedTree& tree, std::string_view name) {
  for (const auto& n : tree.nodes) {
    if (n.properties.name.get() && *n.properties.name.get() == name) return &n;
  }
  return nullptr;
}

std::string token_hex(dt::SimulatedDesktop& d, std::string_view key) {
  const auto token = d.remote_token_create(d.element(key));
  std::string hex;
  if (token) {
    for (auto b : *token) hex += fmt::format("{:02x}", b);
  }
  return hex;
}

std::pair<std::int64_t, std::uint32_t> parse_token_parts(std::string_view token) {
  token.remove_prefix(kProcessTokenPrefix.size());
  const auto colon = token.find(':');
  return {std::stoll(std::string(token.substr(0, colon))),
          static_cast<std::uint32_t>(std::stoul(std::string(token.substr(colon + 1))))};
}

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
    EXPECT_EQ(form.children[0].available_actions, std::vector<std::string>{"click"});
    EXPECT_EQ(form.children[0].native_id,
              (ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"}));
    EXPECT_EQ(form.children[0].bounds, (Rect{120, 300, 80, 24}));
    EXPECT_EQ(form.children[1].role, "checkbox");
    EXPECT_EQ(form.children[1].available_actions, (std::vector<std::string>{"click", "toggle"}));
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
    // A child list that grows while it is read holds fewer children than it reported.
    Fixture growing(scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "form",
        "call": "count", "name": "AXChildren", "steps": [{"extra_count": 1}]}]})")));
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
  Fixture slow(
      scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "ok", "call": "copy",
                            "name": "AXRole", "steps": [{"delay_ms": 2000}]}]})")));
  const auto start = clock.now();
  auto cut = slow.observe(limits_for(1000));
  ASSERT_TRUE(cut);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(250));
  EXPECT_FALSE(cut->complete);
  EXPECT_EQ(cut->query_stats.reads.cannot_complete, 1u);
}

// The saved entry of the OK button as a snapshot of notes_form.json records it.
RefEntry saved_ok(Fixture& f, const ObservedTree& tree) {
  const WindowRecord w = f.window();
  const ObservedNode* ok = find_named(tree, "OK");
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.retained_object = ok->properties.retained_object;
  entry.role = "button";
  entry.name = "OK";
  entry.native_id = ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"};
  entry.source_app = w.app_name;
  entry.source_window_id = w.id;
  entry.source_window_title = w.title;
  entry.path_is_absolute = true;
  for (auto i : ok->native_path) entry.path.push_back(i);
  return entry;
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

TEST(MacosResolution, TheSavedProcessInstanceIsCheckedFirst) {
  Fixture f(scene("notes_form.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const RefEntry good = saved_ok(f, *tree);
  const Deadline d = deadline_after_ms(5000).value();
  const auto live = parse_token_parts(*good.process_instance);
  struct Case {
    std::optional<std::string> instance;
    const char* message;
  } cases[] = {
      {std::nullopt, "Saved target has no process instance identity"},
      {"macos-proc-v1:x:1", "Saved target carries a malformed process instance identity"},
      {"macos-proc-v1:1:2", "Saved target belongs to a process instance that is no longer running"},
      {fmt::format("macos-proc-v1:00{}:{}", live.first, live.second),
       "Saved target process instance changed during resolution"},
  };
  for (const auto& c : cases) {
    RefEntry entry = good;
    entry.process_instance = c.instance;
    for (bool token_only : {true, false}) {
      auto r = token_only ? f.adapter.resolve_element_token(entry, d)
                          : f.adapter.resolve_saved_target(entry, d);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::StaleRef);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  RefEntry no_token = good;
  no_token.retained_object.reset();
  auto required = f.adapter.resolve_element_token(no_token, d);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().code, ErrorCode::ElementNotFound);
  EXPECT_EQ(required.error().details->at("kind"), "element_token_required");
}

TEST(MacosResolution, ATokenMustStillNameTheSameKindOfElementInTheSameProcess) {
  Fixture f(scene("notes_form.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const Deadline d = deadline_after_ms(5000).value();
  RefEntry entry = saved_ok(f, *tree);
  ASSERT_TRUE(f.adapter.resolve_saved_target(entry, d));

  f.desktop->set_attribute("ok", "AXRole", dt::AxValue{dt::to_utf16("AXCheckBox")});
  auto role = f.adapter.resolve_element_token(entry, d);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().details->at("reason"), "role");
  EXPECT_EQ(role.error().details->at("resolution_phase"), "remote_token");
  EXPECT_EQ(role.error().details->at("path_fast"), true);
  f.desktop->set_attribute("ok", "AXRole", dt::AxValue{dt::to_utf16("AXButton")});

  f.desktop->set_attribute("ok", "AXIdentifier", dt::AxValue{dt::to_utf16("other")});
  EXPECT_EQ(f.adapter.resolve_element_token(entry, d).error().details->at("reason"),
            "native_identifier");
  entry.native_id = ElementIdentifier{IdentifierKind::AutomationId, "ok-button"};  // never compared
  EXPECT_TRUE(f.adapter.resolve_element_token(entry, d));

  // A token of another process's element.
  RefEntry foreign = entry;
  foreign.retained_object = "axtok1:" + token_hex(*f.desktop, "Notes");
  foreign.pid = static_cast<std::uint32_t>(::getpid());
  foreign.process_instance = read_process_token(*dt::system_process_table(), ::getpid()).value();
  EXPECT_EQ(f.adapter.resolve_element_token(foreign, d).error().details->at("reason"), "pid");
}

TEST(MacosResolution, WithoutTokensTheSavedPathIsWalkedAndAbsenceIsComplete) {
  Fixture f(scene_with("notes_form.json", json::parse(R"({"faults": {"element_tokens": false}})")));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const Deadline d = deadline_after_ms(5000).value();
  const RefEntry entry = saved_ok(f, *tree);
  ASSERT_FALSE(entry.retained_object);
  auto found = f.adapter.resolve_saved_target(entry, d);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(MacosAdapter::element_of(*found)->id(), f.desktop->element("ok").id());

  f.desktop->kill_element("ok");
  auto gone = f.adapter.resolve_saved_target(entry, d);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(gone.error().message,
            "Element not found: role=button, name_chars=2, description_chars=0");
  EXPECT_EQ(gone.error().details->at("kind"), "resolution_complete_absence");
  EXPECT_EQ(gone.error().details->at("source_window_id"), "w-7");
}

TEST(MacosResolution, TheSavedPathStartsAtItsAnchorAndIsReadWhileItHoldsStill) {
  const json no_tokens = json::parse(R"({"faults": {"element_tokens": false}})");
  Fixture f(scene_with("notes_form.json", no_tokens));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const Deadline d = deadline_after_ms(5000).value();
  const RefEntry saved = saved_ok(f, *tree);
  const auto ok_id = f.desktop->element("ok").id();
  {
    RefEntry by_title = saved;
    by_title.source_window_id.reset();
    auto found = f.adapter.resolve_saved_target(by_title, d);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(MacosAdapter::element_of(*found)->id(), ok_id);
    RefEntry other_app = by_title;
    other_app.source_app = "NOTES";  // application names match ignoring case
    EXPECT_TRUE(f.adapter.resolve_saved_target(other_app, d));
    other_app.source_app = "Mail";
    auto foreign = f.adapter.resolve_saved_target(other_app, d);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().details->at("cause").at("kind"), "source_process_identity");
    EXPECT_EQ(foreign.error().details->at("cause").at("actual_app"), "Notes");
    // A title saved empty anchors the path at the application: its windows come first.
    RefEntry from_app = by_title;
    from_app.source_window_title = "";
    from_app.path.clear();
    from_app.path.push_back(0);
    for (auto i : by_title.path) from_app.path.push_back(i);
    found = f.adapter.resolve_saved_target(from_app, d);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(MacosAdapter::element_of(*found)->id(), ok_id);
  }
  {
    // The window-server record behind the saved window id must still be the saved process's.
    struct Case {
      const char* id;
      const char* app;
      ErrorCode code;
      const char* text;
    } cases[] = {{"w-0", "Notes", ErrorCode::StaleRef, "source_window_identity_invalid"},
                 {"w-abc", "Notes", ErrorCode::StaleRef, "source_window_identity_invalid"},
                 {"w-8", "Notes", ErrorCode::WindowNotFound, "Window 'w-8' not found"},
                 {"w-7", "Mail", ErrorCode::WindowNotFound, "Window 'w-7' identity mismatch"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      RefEntry entry = saved;
      entry.source_window_id = c.id;
      entry.source_app = c.app;
      auto refused = f.adapter.resolve_saved_target(entry, d);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, c.code);
      if (c.code == ErrorCode::StaleRef) {
        EXPECT_EQ(refused.error().details->at("cause").at("kind"), c.text);
      } else {
        EXPECT_EQ(refused.error().message, c.text);
      }
    }
  }
  {
    RefEntry unanchored = saved;
    unanchored.source_window_id.reset();
    unanchored.source_window_title.reset();
    auto refused = f.adapter.resolve_saved_target(unanchored, d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().details->at("kind"), "resolution_complete_absence");
    EXPECT_EQ(refused.error().details->at("cause").at("resolution_phase"),
              "locator_anchor_insufficient");
    RefEntry relative = saved;
    relative.root_ref = "e3";
    relative.path_is_absolute = false;
    EXPECT_FALSE(f.adapter.resolve_saved_target(relative, d));
    relative.path_is_absolute = true;
    EXPECT_TRUE(f.adapter.resolve_saved_target(relative, d));
  }

  // A child list that changes between its two counts is read again 1 ms later; one that keeps
  // changing is an incomplete tree, retried until the deadline.
  const auto changing = [&](int changes) {
    json steps = json::array();
    for (int i = 0; i < changes; ++i) {
      steps.push_back({{"extra_count", 1}});
      steps.push_back({{"skip", 1}});
    }
    json patch = no_tokens;
    patch["scripts"] = {
        {{"element", "form"}, {"call", "count"}, {"name", "AXChildren"}, {"steps", steps}}};
    return patch;
  };
  {
    Fixture once(scene_with("notes_form.json", changing(1)));
    pelto::clock::TestClock clock;
    pelto::clock::ScopedClock installed(clock);
    // The deadline comes from the clock the resolution reads: one taken before the test clock
    // was installed is on the real clock.
    const Deadline on_clock = deadline_after_ms(5000).value();
    const auto before = clock.now();
    auto found = once.adapter.resolve_saved_target(saved_ok(once, *tree), on_clock);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(1));
  }
  Fixture unsettled(scene_with("notes_form.json", changing(2000)));
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  auto gone = unsettled.adapter.resolve_saved_target(saved_ok(unsettled, *tree),
                                                     deadline_after_ms(200).value());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(gone.error().details->at("phase"), "path_children");
  EXPECT_EQ(gone.error().details->at("deadline_elapsed"), true);
  EXPECT_EQ(gone.error().details->at("resolution_phase"), "locator_anchor_path");
  // Two steps: the window's list read once, the form's three times, each count, read, count.
  const json& stats = gone.error().details->at("query_stats");
  EXPECT_EQ(stats.at("reads").at("child_reads"), 12);
  EXPECT_EQ(stats.at("traversal").at("nodes_visited"), 2);
  EXPECT_EQ(stats.at("traversal").at("limits").at("child_count_changes"), 1);
}

TEST(MacosResolution, AVerifiedWindowNumberMustNameOneAccessibilityWindow) {
  json doc = json::parse(read_fixture("notes_form.json"));
  doc["faults"] = {{"element_tokens", false}};
  json second = doc["applications"][0]["windows"][0];
  second["title"] = "Copy";
  second["tree"] = {{"key", "copy"}};
  doc["applications"][0]["windows"].push_back(second);
  Fixture twice(dt::SimulatedDesktop::parse(doc.dump()).value());
  auto tree = twice.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  auto ambiguous =
      twice.adapter.resolve_saved_target(saved_ok(twice, *tree), deadline_after_ms(5000).value());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(ambiguous.error().details->at("candidate_count"), 2);

  // The bridge's answer for the one window: no number is a miss, retried; a stalled or dead
  // window is retried; no bridge call or no permission ends the resolution.
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  struct Case {
    int bridge_error;  // 0: the desktop has no bridge call
    ErrorCode code;
    const char* kind;
    const char* message;
    bool retried;
  } cases[] = {
      {-25212, ErrorCode::AppUnresponsive, "resolution_window_bridge_miss",
       "The verified CoreGraphics window could not be matched to one live AXWindow", true},
      {-25204, ErrorCode::AppUnresponsive, "resolution_window_bridge",
       "Could not bridge AXWindow to CGWindow: kAXErrorCannotComplete", true},
      {-25202, ErrorCode::AppUnresponsive, "resolution_window_bridge",
       "Could not bridge AXWindow to CGWindow: kAXErrorInvalidUIElement", true},
      {-25211, ErrorCode::PermDenied, "resolution_window_bridge",
       "Accessibility permission not granted", false},
      {0, ErrorCode::ActionNotSupported, "resolution_window_bridge_unavailable",
       "The optional AX-to-CG window bridge is unavailable on this macOS version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    json patch = {{"faults", {{"element_tokens", false}}}};
    if (c.bridge_error == 0) {
      patch["faults"]["window_numbers"] = false;
    } else {
      patch["scripts"] = {{{"element", "window"},
                           {"call", "window_number"},
                           {"steps", {{{"error", c.bridge_error}, {"times", 1000}}}}}};
    }
    Fixture f(scene_with("notes_form.json", patch));
    auto observed = f.observe(limits_for(5000));
    ASSERT_TRUE(observed);
    auto refused =
        f.adapter.resolve_saved_target(saved_ok(f, *observed), deadline_after_ms(200).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().details->at("kind"), c.kind);
    EXPECT_EQ(refused.error().details->at("resolution_phase"), "locator_anchor_roots");
    EXPECT_EQ(refused.error().details->contains("deadline_elapsed"), c.retried);
  }

  // A window list that reports more windows than it hands out is read again until the deadline.
  Fixture short_list(scene_with("notes_form.json", json::parse(R"({"faults": {"element_tokens":
      false}, "scripts": [{"element": "Notes", "call": "count", "name": "AXWindows", "steps": [
      {"extra_count": 1, "times": 1000}]}]})")));
  auto short_tree = short_list.observe(limits_for(5000));
  ASSERT_TRUE(short_tree);
  auto cut = short_list.adapter.resolve_saved_target(saved_ok(short_list, *short_tree),
                                                     deadline_after_ms(200).value());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(cut.error().details->at("kind"), "resolution_root_array_incomplete");
  EXPECT_EQ(cut.error().details->at("loaded_count"), 1);
  EXPECT_EQ(cut.error().details->at("total_count"), 2);
}

// A window over a chain of groups `depth` deep; the group one above the bottom is "above".
std::shared_ptr<dt::SimulatedDesktop> deep_chain(std::size_t depth) {
  std::string text = R"({"faults": {"element_tokens": false}, "applications": [{"name": "Notes",
      "windows": [{"number": 7, "title": "Deep", "tree": {"children": [)";
  for (std::size_t i = 1; i < depth; ++i)
    text += i + 1 == depth ? R"({"key": "above", "role": "AXGroup", "children": [)"
                           : R"({"role": "AXGroup", "children": [)";
  text += R"({"role": "AXGroup"})";
  for (std::size_t i = 1; i < depth; ++i) text += "]}";
  text += "]}}]}]}";
  auto d = dt::SimulatedDesktop::parse(text);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : nullptr;
}

TEST(MacosResolution, ASavedPathStopsAtTheTreeBudgets) {
  Fixture f(deep_chain(kMaxTreeNodes));
  const WindowRecord w = f.window();
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.role = "group";
  entry.source_app = "Notes";
  entry.source_window_id = w.id;
  entry.path_is_absolute = true;
  // Every step spends one node and the end node one more: 49,999 steps reach the group above
  // the bottom within 50,000 nodes, one step more leaves no node for the end, two more none
  // for the last step.
  entry.path.assign(kMaxTreeNodes - 1, 0);
  {
    auto found = f.adapter.resolve_saved_target(entry, deadline_after_ms(60'000).value());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(MacosAdapter::element_of(*found)->id(), f.desktop->element("above").id());
  }

  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  for (const auto& [steps, phase] : {std::pair{kMaxTreeNodes, "node_budget"},
                                     std::pair{kMaxTreeNodes + 1, "path_node_budget"}}) {
    SCOPED_TRACE(phase);
    entry.path.assign(steps, 0);
    // One attempt: the retry after it finds the deadline gone and reports the attempt's error.
    auto cut = f.adapter.resolve_saved_target(entry, deadline_after_ms(20).value());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(cut.error().message,
              std::string("Strict element resolution observed an incomplete accessibility tree "
                          "during ") +
                  phase);
    const json& details = *cut.error().details;
    EXPECT_EQ(details.at("kind"), "resolution_traversal_incomplete");
    EXPECT_EQ(details.at("phase"), phase);
    EXPECT_EQ(details.at("retryable"), true);
    EXPECT_EQ(details.at("deadline_elapsed"), true);
    EXPECT_EQ(details.at("resolution_phase"), "locator_anchor_path");
    EXPECT_EQ(details.at("query_stats").at("traversal").at("nodes_visited"), kMaxTreeNodes);
    EXPECT_EQ(details.at("query_stats").at("traversal").at("limits").at("node_hits"), 1);
  }
  EXPECT_EQ(f.desktop->retained(), 0);

  // The window list behind a window id is read in one page of at most 4,096 children.
  std::string text = R"({"faults": {"element_tokens": false}, "applications": [{"name": "Notes",
      "windows": [)";
  for (std::size_t i = 1; i <= kMaxChildrenPerNode + 1; ++i)
    text += fmt::format(R"({}{{"number": {}, "title": "W{}"}})", i > 1 ? "," : "", i, i);
  text += "]}]}";
  Fixture wide(dt::SimulatedDesktop::parse(text).value());
  entry.pid = static_cast<std::uint32_t>(wide.desktop->pid_of("Notes"));
  entry.process_instance = wide.window().process_instance;
  entry.source_window_id = "w-1";
  entry.path.clear();
  auto cut = wide.adapter.resolve_saved_target(entry, deadline_after_ms(20).value());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(cut.error().details->at("kind"), "resolution_root_array_incomplete");
  EXPECT_EQ(cut.error().details->at("loaded_count"), kMaxChildrenPerNode);
  EXPECT_EQ(cut.error().details->at("total_count"), kMaxChildrenPerNode + 1);
  EXPECT_EQ(cut.error().details->at("count_changed"), false);
}

TEST(MacosResolution, ASavedSurfaceIsRootedWhereThePlatformKeepsIt) {
  Fixture f(scene_with("surfaces.json", json::parse(R"({"faults": {"element_tokens": false}})")));
  const WindowRecord w = f.window();
  struct Case {
    SurfaceKind surface;
    const char* window_id;
    std::vector<std::uint64_t> path;
    const char* role;
    const char* key;  // the element found, "" when it has no key, null when the surface is absent
  } cases[] = {
      {SurfaceKind::Sheet, nullptr, {0}, "textfield", "name"},  // below the focused window
      {SurfaceKind::Sheet, "w-21", {0}, "textfield", "name"},   // of the verified window
      {SurfaceKind::Alert, nullptr, {0}, "textfield", "name"},  // a sheet is a dialog too
      {SurfaceKind::Popover, nullptr, {}, "popover", nullptr},
      {SurfaceKind::Popover, "w-21", {}, "popover", nullptr},
      {SurfaceKind::Menu, nullptr, {0}, "menuitem", "copy"},
      {SurfaceKind::Focused, nullptr, {0}, "sheet", "sheet"},
      {SurfaceKind::Menubar, nullptr, {0}, "menuitem", ""},
      {SurfaceKind::Dock, nullptr, {0}, "window", ""},  // the application's own windows
      {SurfaceKind::Taskbar, nullptr, {}, "group", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {}", surface_kind_name(c.surface), c.window_id ? c.window_id : ""));
    RefEntry entry;
    entry.pid = static_cast<std::uint32_t>(w.pid);
    entry.process_instance = w.process_instance;
    entry.role = c.role;
    entry.source_app = "Editor";
    entry.source_surface = c.surface;
    if (c.window_id) entry.source_window_id = c.window_id;
    entry.path_is_absolute = true;
    for (auto i : c.path) entry.path.push_back(i);
    auto found = f.adapter.resolve_saved_target(entry, deadline_after_ms(5000).value());
    if (!c.key) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().code, ErrorCode::StaleRef);
      const json& cause = found.error().details->at("cause");
      EXPECT_EQ(cause.at("kind"), "source_surface_absent");
      EXPECT_EQ(cause.at("surface"), surface_kind_name(c.surface));
      EXPECT_EQ(cause.at("resolution_phase"), "locator_anchor_roots");
      continue;
    }
    ASSERT_TRUE(found) << found.error().message;
    if (*c.key) {
      EXPECT_EQ(MacosAdapter::element_of(*found)->id(), f.desktop->element(c.key).id());
    }
  }
}

TEST(MacosResolution, AMenuThatClosesUnderTheWalkIsSoughtAgainOnce) {
  const auto entry_in = [](Fixture& f) {
    const WindowRecord w = f.window();
    RefEntry entry;
    entry.pid = static_cast<std::uint32_t>(w.pid);
    entry.process_instance = w.process_instance;
    entry.role = "menuitem";
    entry.source_surface = SurfaceKind::Menu;
    entry.path_is_absolute = true;
    entry.path = {0};
    return entry;
  };
  const auto closing_roles = [](std::initializer_list<const char*> keys) {
    json patch = {{"faults", {{"element_tokens", false}}}, {"scripts", json::array()}};
    for (const char* key : keys) {
      patch["scripts"].push_back(
          {{"element", key}, {"call", "copy"}, {"name", "AXRole"}, {"steps", {{{"die", true}}}}});
    }
    return patch;
  };
  Fixture once(scene_with("closing_menus.json", closing_roles({"first"})));
  auto found = once.adapter.resolve_saved_target(entry_in(once), deadline_after_ms(5000).value());
  ASSERT_TRUE(found) << found.error().message;

  Fixture twice(scene_with("closing_menus.json", closing_roles({"first", "second"})));
  auto gone = twice.adapter.resolve_saved_target(entry_in(twice), deadline_after_ms(5000).value());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(gone.error().details->at("menu_root_reacquired"), true);
  EXPECT_EQ(gone.error().retry, RetryDisposition::Unsafe);
}

TEST(MacosResolution, TransientFailuresAreRetriedWithinTheDeadline) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  Fixture f(scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "ok",
      "call": "pid", "steps": [{"error": -25204, "times": 3}]}]})")));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const RefEntry entry = saved_ok(f, *tree);
  const auto before = clock.now();
  auto found = f.adapter.resolve_element_token(entry, deadline_after_ms(5000).value());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(75));

  Fixture stuck(scene_with("notes_form.json", json::parse(R"({"scripts": [{"element": "ok",
      "call": "pid", "steps": [{"error": -25204, "times": 1000}]}]})")));
  auto stuck_tree = stuck.observe(limits_for(5000));
  ASSERT_TRUE(stuck_tree);
  auto timed_out = stuck.adapter.resolve_element_token(saved_ok(stuck, *stuck_tree),
                                                       deadline_after_ms(200).value());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(timed_out.error().details->at("deadline_elapsed"), true);
}

TEST(MacosDispatch, AHeadedClickIsPostedAndPressesWhatLiesUnderIt) {
  Fixture f(scene("notes_form.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  const ObservedNode* ok = find_named(*tree, "OK");
  ASSERT_TRUE(ok && ok->properties.element);

  DispatchRequest headed;
  headed.element = ok->properties.element;
  headed.action.kind = ActionKind::Click;
  headed.allow_focus_change = headed.allow_cursor_move = true;
  auto done = f.adapter.perform_element_action(headed, deadline_after_ms(5000).value());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->route, "input");
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 3u);
  using T = dt::InputEvent::Type;
  EXPECT_EQ(events[0].type, T::MouseMoved);
  EXPECT_EQ(events[1].type, T::LeftMouseDown);
  EXPECT_EQ(events[2].type, T::LeftMouseUp);
  EXPECT_EQ(events[2].location, (dt::AxPoint{160, 312}));
  EXPECT_EQ(events[2].click_state, 1);
  EXPECT_EQ(f.desktop->attribute("status", "AXValue"), (dt::AxValue{dt::to_utf16("Saved")}));
}

TEST(MacosDispatch, ASemanticPressPostsNoInput) {
  Fixture f(scene("notes_form.json"));
  auto tree = f.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  DispatchRequest press;
  press.element = find_named(*tree, "Agree")->properties.element;
  press.action.kind = ActionKind::Toggle;
  auto done = f.adapter.perform_element_action(press, deadline_after_ms(5000).value());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->route, "accessibility");
  EXPECT_TRUE(f.desktop->events().empty());
  EXPECT_EQ(f.desktop->attribute("agree", "AXValue"), (dt::AxValue{std::int64_t{1}}));

  // An element that died since it was observed is a stale reference; nothing was delivered.
  f.desktop->kill_element("agree");
  auto stale = f.adapter.perform_element_action(press, deadline_after_ms(5000).value());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(stale.error().delivery, DispatchDisposition::NotDelivered);
}

TEST(MacosSystem, ProbeTellsRunningUnresponsiveAndExited) {
  struct Case {
    const char* steps;
    ProcessState state;
  } cases[] = {
      {R"([])", ProcessState::Running},
      {R"([{"error": -25204}])", ProcessState::Running},
      {R"([{"error": -25204, "times": 2}])", ProcessState::Unresponsive},
  };
  for (const auto& c : cases) {
    Fixture f(scene_with("notes_form.json",
                         json{{"scripts", json::array({{{"element", "Notes"},
                                                        {"call", "copy"},
                                                        {"name", "AXRole"},
                                                        {"steps", json::parse(c.steps)}}})}}));
    const WindowRecord w = f.window();
    const ProcessTarget target{static_cast<std::uint32_t>(w.pid), *w.process_instance};
    auto probe = f.adapter.probe_application(target, deadline_after_ms(5000).value());
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(probe->state, c.state) << c.steps;
  }
  Fixture f(scene("notes_form.json"));
  const WindowRecord w = f.window();
  ASSERT_TRUE(f.desktop->terminate(w.pid));
  auto probe = f.adapter.probe_application({static_cast<std::uint32_t>(w.pid), *w.process_instance},
                                           deadline_after_ms(5000).value());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->state, ProcessState::Exited);
}

TEST(MacosSystem, WindowsAppsAndTheFrontmostComeFromRealProcesses) {
  Fixture f(scene("two_apps.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto windows = f.adapter.list_windows({}, d);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 3u);
  EXPECT_EQ((*windows)[0].id, "w-9");  // the frontmost application's windows come first
  EXPECT_TRUE((*windows)[0].is_focused);
  EXPECT_FALSE((*windows)[1].is_focused);
  EXPECT_EQ((*windows)[2].app_name, "Notes");
  const pid_t mail = f.desktop->pid_of("Mail");
  EXPECT_EQ(::kill(mail, 0), 0);
  EXPECT_EQ((*windows)[0].process_instance,
            read_process_token(*dt::system_process_table(), mail).value());

  auto missing = f.adapter.list_windows({std::string("Calendar"), false}, d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::AppNotFound);

  auto front = f.adapter.frontmost_application(d);
  ASSERT_TRUE(front && *front);
  EXPECT_EQ((*front)->name, "Mail");
  f.desktop->change_frontmost_after(1, "Notes");
  auto changed = f.adapter.frontmost_application(d);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Frontmost application changed during observation");
}

TEST(MacosSystem, KeysGoOnlyToTheExactlyFocusedWindow) {
  Fixture f(scene("two_apps.json"));
  const Deadline d = deadline_after_ms(5000).value();
  const WindowRecord focused = f.window();
  const KeyCombo combo{{"cmd"}, "s"};
  auto other = f.adapter.confirm_keyboard_target(
      {focused.id, focused.pid, std::string("macos-proc-v1:1:2")}, combo, false, false, d);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(other.error().details->at("physical_delivery_started"), false);
  EXPECT_TRUE(f.desktop->events().empty());

  auto sent = f.adapter.confirm_keyboard_target({focused.id, focused.pid, focused.process_instance},
                                                combo, false, false, d);
  ASSERT_TRUE(sent) << sent.error().message;
  const auto events = f.desktop->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key, "s");
  EXPECT_EQ(events[0].flags, dt::kFlagCommand);
  EXPECT_EQ(events[0].target_pid, focused.pid);
}

TEST(MacosSystem, OverlayControlsAreRecordedAndAccepted) {
  Fixture f(scene("two_apps.json"));
  CursorOverlayControl control{"s1", std::nullopt, json{{"click", true}}, json::object(),
                               json::object()};
  auto accepted = f.adapter.control_cursor_overlay(control);
  ASSERT_TRUE(accepted && *accepted);
  ASSERT_EQ(f.desktop->overlay_controls().size(), 1u);
  EXPECT_EQ(json::parse(f.desktop->overlay_controls()[0]).at("action"), "present");
}

TEST(MacosWindows, AWindowIsFoundByItsNumberAndOnlyThenByItsTitle) {
  const json patch_off = json::parse(R"({"faults": {"window_numbers": false}})");
  for (bool numbers : {true, false}) {
    Fixture f(numbers ? scene("two_windows_same_title.json")
                      : scene_with("two_windows_same_title.json", patch_off));
    const WindowRecord second = f.window(1);
    ASSERT_EQ(second.id, "w-12");
    TreeLimits limits = limits_for(5000);
    auto raw = f.adapter.observe_target(ObservationRequest{1, SurfaceKind::Window, second}, limits);
    if (numbers) {
      ASSERT_TRUE(raw) << raw.error().message;
      EXPECT_EQ(raw->roots[0].properties.retained_object,
                "axtok1:" + token_hex(*f.desktop, "second"));
    } else {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error().code, ErrorCode::AmbiguousTarget);
      EXPECT_EQ(raw.error().details->at("kind"), "verified_window_title_ambiguous");
    }
  }
}

TEST(MacosWindows, SurfacesAreRootedWhereThePlatformKeepsThem) {
  Fixture f(scene("surfaces.json"));
  struct Case {
    std::uint8_t scope;
    SurfaceKind surface;
    const char* root_name;  // nullptr: the error below
    const char* error;
  } cases[] = {
      {1, SurfaceKind::Window, "Doc", nullptr},
      {1, SurfaceKind::Focused, "Doc", nullptr},
      {1, SurfaceKind::Sheet, "Save", nullptr},
      {1, SurfaceKind::Alert, "Save", nullptr},
      {1, SurfaceKind::Popover, nullptr, "No open popover in window w-21"},
      {1, SurfaceKind::Menubar, "Menu bar", nullptr},
      {0, SurfaceKind::Menu, "Context", nullptr},
      {1, SurfaceKind::MenuBarExtras, nullptr, "No menu bar extras found"},
      {0, SurfaceKind::Window, nullptr,
       "application snapshot surface is not supported on this platform"},
      {1, SurfaceKind::Desktop, nullptr, "snapshot surface is not supported on this platform"},
  };
  const WindowRecord doc = f.window();
  for (const auto& c : cases) {
    TreeLimits limits = limits_for(5000);
    limits.surface = c.surface;
    auto raw = f.adapter.observe_target(ObservationRequest{c.scope, c.surface, doc}, limits);
    if (c.root_name) {
      ASSERT_TRUE(raw) << surface_kind_name(c.surface) << ": " << raw.error().message;
      EXPECT_EQ(*raw->roots[0].properties.name.get(), c.root_name) << surface_kind_name(c.surface);
    } else {
      ASSERT_FALSE(raw) << surface_kind_name(c.surface);
      EXPECT_EQ(raw.error().message, c.error);
    }
  }
  EXPECT_EQ(f.desktop->retained(), 0);
}

TEST(MacosWindows, AMenuRootIsTheFirstOpenMenuAndAMenuBarMustSayItIsOne) {
  json doc = json::parse(read_fixture("surfaces.json"));
  doc["applications"][0]["menubar"]["children"] = json::parse(R"([
      {"role": "AXMenuBarItem", "title": "File", "selected": true, "children": [
        {"role": "AXMenu", "title": "File", "children": [
          {"role": "AXMenuItem", "title": "New"}, {"role": "AXMenuItem", "title": "Open"}]}]}])");
  Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
  const auto observe = [&](Fixture& in, SurfaceKind surface) {
    TreeLimits limits = limits_for(5000);
    limits.surface = surface;
    return in.adapter.observe_target(ObservationRequest{0, surface, in.window()}, limits);
  };
  // The menu open below the selected menu-bar item comes before the application's other menus.
  auto menu = observe(f, SurfaceKind::Menu);
  ASSERT_TRUE(menu) << menu.error().message;
  EXPECT_EQ(*menu->roots[0].properties.name.get(), "File");
  EXPECT_EQ(menu->roots[0].children.size(), 2u);

  doc["applications"][0]["menubar"]["role"] = "AXGroup";
  Fixture odd(dt::SimulatedDesktop::parse(doc.dump()).value());
  auto bar = observe(odd, SurfaceKind::Menubar);
  ASSERT_FALSE(bar);
  EXPECT_EQ(bar.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(bar.error().message, "Application returned an invalid menu bar root");
  EXPECT_EQ(bar.error().details->at("kind"), "surface_root_invalid");
}

TEST(MacosWindows, RaisingAWindowBringsItAndItsApplicationForward) {
  Fixture f(scene("two_apps.json"));
  const Deadline d = deadline_after_ms(5000).value();
  const WindowRecord draft = f.window(1);
  ASSERT_EQ(draft.id, "w-10");
  ASSERT_TRUE(f.adapter.raise_window(draft, d));
  EXPECT_EQ(f.window(0).id, "w-10");
  EXPECT_TRUE(f.window(0).is_focused);

  const WindowRecord notes = f.window(2);
  ASSERT_EQ(notes.app_name, "Notes");
  ASSERT_TRUE(f.adapter.focus_application_window(
      {static_cast<std::uint32_t>(notes.pid), *notes.process_instance}, d));
  EXPECT_EQ(f.window(0).id, "w-7");
  auto focused = f.adapter.verify_window_focus(d);
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->id, "w-7");

  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(notes.pid);
  entry.process_instance = notes.process_instance;
  auto no_window = f.adapter.prepare_headed_input(entry, d);
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().message, "Headed input requires an exact source window id");
  entry.source_window_id = "w-7";
  auto headed = f.adapter.prepare_headed_input(entry, d);
  ASSERT_TRUE(headed) << headed.error().message;
  EXPECT_EQ(headed->window_id, "w-7");
  entry.source_window_id = "w-99";
  EXPECT_EQ(f.adapter.prepare_headed_input(entry, d).error().code, ErrorCode::WindowNotFound);
}

TEST(MacosLiveReads, StateAndFocusAreReadFromTheLiveElement) {
  Fixture f(scene_with("surfaces.json", json::parse(R"({"scripts": [{"element": "name",
      "call": "copy", "name": "AXEnabled", "steps": [{"skip": 1}, {"error": -25204}]}]})")));
  const Deadline d = deadline_after_ms(5000).value();
  auto focused =
      f.adapter.focused_element(static_cast<std::uint32_t>(f.desktop->pid_of("Editor")), d);
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->bounds, (Rect{100, 100, 200, 22}));
  auto state = f.adapter.live_element_state((*focused)->element, d);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->role, "textfield");
  EXPECT_EQ(state->states, std::vector<std::string>{"focused"});
  EXPECT_EQ(state->enabled, true);
  // The second read of AXEnabled cannot complete: the state is not known whole.
  auto partial = f.adapter.live_element_state((*focused)->element, d);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, ErrorCode::AppUnresponsive);

  auto range = f.adapter.selected_text_range((*focused)->element, d);
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(*range, (TextRange{3, 0}));
  EXPECT_EQ(f.adapter.caret_bounds((*focused)->element, d), (Rect{130, 102, 1, 18}));
  auto outside = f.adapter.native_menu_ancestry((*focused)->element, d);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
  const NativeHandle copy{std::make_shared<const dt::AxRef>(f.desktop->element("copy")), nullptr};
  EXPECT_EQ(f.adapter.native_menu_ancestry(copy, d).error().code, ErrorCode::StaleRef);

  auto system = f.adapter.focused_element(std::nullopt, d);
  ASSERT_TRUE(system && *system);
  EXPECT_EQ(MacosAdapter::element_of((*system)->element)->id(), f.desktop->element("name").id());
}

TEST(MacosWindows, ShellSurfacesBelongToTheirSystemProcesses) {
  Fixture f(scene("shell.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto dock = f.adapter.shell_surface_owner(SurfaceKind::Dock, d);
  ASSERT_TRUE(dock) << dock.error().message;
  EXPECT_EQ(dock->app_name, "Dock");
  EXPECT_TRUE(dock->id.empty());
  EXPECT_EQ(dock->pid, f.desktop->pid_of("Dock"));
  // SystemUIServer comes later in the owner order, and Control Center has the extras.
  auto extras = f.adapter.shell_surface_owner(SurfaceKind::MenuBarExtras, d);
  ASSERT_TRUE(extras) << extras.error().message;
  EXPECT_EQ(extras->app_name, "Control Center");
  EXPECT_EQ(f.adapter.shell_surface_owner(SurfaceKind::Window, d).error().message,
            "'window' is not a macOS shell surface");
  Fixture none(scene("two_apps.json"));
  EXPECT_EQ(none.adapter.shell_surface_owner(SurfaceKind::Dock, d).error().message,
            "No running process presents the 'dock' surface");
}

// The open menu of the first window's application, read as its own surface.
AdapterResult<ObservedTree> observe_menu(Fixture& f) {
  TreeLimits limits = limits_for(5000);
  limits.surface = SurfaceKind::Menu;
  auto raw = f.adapter.observe_target(ObservationRequest{0, SurfaceKind::Menu, f.window()}, limits);
  if (!raw) return std::unexpected(raw.error());
  return build_observed_tree(std::move(raw->roots), raw->source, raw->stats, raw->complete);
}

TEST(MacosWindows, AMenuItemKnowsTheMenusAroundIt) {
  Fixture f(scene("surfaces.json"));
  auto tree = observe_menu(f);
  ASSERT_TRUE(tree);
  const ObservedNode* copy = find_named(*tree, "Copy");
  ASSERT_TRUE(copy && copy->properties.element);
  auto menus =
      f.adapter.native_menu_ancestry(*copy->properties.element, deadline_after_ms(5000).value());
  ASSERT_TRUE(menus);
  ASSERT_EQ(menus->size(), 1u);
  EXPECT_EQ(MacosAdapter::element_of(menus->front())->id(), f.desktop->element("context").id());
}

RefActionRequest route_request(ActionKind kind, bool focus, bool cursor) {
  RefActionRequest request;
  request.action.kind = kind;
  request.allow_focus_change = focus;
  request.allow_cursor_move = cursor;
  return request;
}

TEST(MacosActions, RoutesFollowThePolicyTheActionAndTheNativeMenu) {
  Fixture f(scene("surfaces.json"));
  const Deadline d = deadline_after_ms(5000).value();
  auto menu = observe_menu(f);
  ASSERT_TRUE(menu);
  const ObservedNode* copy = find_named(*menu, "Copy");
  ASSERT_TRUE(copy && copy->properties.element);
  auto field = f.adapter.focused_element(static_cast<std::uint32_t>(f.window().pid), d);
  ASSERT_TRUE(field && *field);

  struct Case {
    ActionKind kind;
    bool focus, cursor, in_menu;
    ActionRoute route;
  };
  using R = ActionRoute;
  const Case cases[] = {
      {ActionKind::Click, true, true, true, R::NativeMenuPress},
      {ActionKind::RightClick, true, true, true, R::NativeMenuGesture},
      {ActionKind::TripleClick, true, true, true, R::NativeMenuGesture},
      {ActionKind::Click, true, true, false, R::HeadedPointer},
      {ActionKind::Scroll, true, true, false, R::HeadedPointer},
      {ActionKind::Drag, true, true, false, R::HeadedPointer},
      {ActionKind::Type, true, true, false, R::HeadedKeyboard},
      {ActionKind::ScrollTo, true, true, true, R::HeadedKeyboard},
      {ActionKind::Click, true, false, true, R::AccessibilityOnly},
      {ActionKind::Hover, false, true, false, R::AccessibilityOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", action_name(c.kind), c.focus, c.cursor, c.in_menu));
    const RefActionRequest request = route_request(c.kind, c.focus, c.cursor);
    auto route = f.adapter.element_action_route(
        c.in_menu ? *copy->properties.element : (*field)->element, request, d);
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_EQ(*route, c.route);
  }

  // The saved target's route goes through its element token alone.
  const WindowRecord w = f.window();
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.retained_object = copy->properties.retained_object;
  entry.role = "menuitem";
  const RefActionRequest right = route_request(ActionKind::RightClick, true, true);
  EXPECT_EQ(f.adapter.target_action_route(entry, right, d), R::NativeMenuGesture);
  EXPECT_EQ(f.adapter.target_action_route(entry, route_request(ActionKind::Type, true, true), d),
            R::HeadedKeyboard);
  RefEntry no_token = entry;
  no_token.retained_object.reset();
  EXPECT_EQ(
      f.adapter.target_action_route(no_token, route_request(ActionKind::Click, true, false), d),
      R::AccessibilityOnly);  // nothing is resolved without the permissions
  EXPECT_FALSE(f.adapter.target_action_route(no_token, right, d));
  f.desktop->kill_element("copy");
  auto dead = f.adapter.target_action_route(entry, right, d);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().code, ErrorCode::StaleRef);
}

TEST(MacosHitTest, ThePointTellsWhetherTheElementReceivesEventsOrWhatCoversIt) {
  Fixture f(scene("hit_test.json"));
  const Deadline d = deadline_after_ms(5000).value();
  {
    auto tree = f.observe(limits_for(5000));
    ASSERT_TRUE(tree);
    auto handle = [&](std::string_view name) {
      const ObservedNode* n = find_named(*tree, name);
      EXPECT_TRUE(n && n->properties.element) << name;
      return *n->properties.element;
    };
    using K = HitTestOutcome::Kind;
    struct Case {
      const char* element;
      double x, y;
      K kind;
    };
    const Case cases[] = {
        {"Save", 40, 40, K::ReceivesEvents},
        {"Save", 10, 10, K::ReceivesEvents},
        {"Save", 80, 15, K::Occluded},   // the banner lies on top
        {"Save", 300, 250, K::Unknown},  // outside the element
        {"Row", 50, 130, K::ReceivesEvents},
        {"Row", 50, 170, K::Unknown},   // inside the row, but the scroll area clips it away
        {"Flat", 310, 10, K::Unknown},  // a zero-height element
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at {},{}", c.element, c.x, c.y));
      auto outcome = f.adapter.hit_test(handle(c.element), c.x, c.y, d);
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->kind, c.kind);
    }
    auto covered = f.adapter.hit_test(handle("Save"), 80, 15, d);
    ASSERT_TRUE(covered && covered->occluder);
    EXPECT_EQ(covered->occluder->role, "statictext");
    EXPECT_EQ(covered->occluder->name, "Banner");
    EXPECT_EQ(covered->occluder->bounds, (Rect{60, 10, 200, 15}));

    const NativeHandle foreign{std::make_shared<const dt::AxRef>(f.desktop->element("save")),
                               nullptr};
    EXPECT_EQ(f.adapter.hit_test(foreign, 40, 40, d).error().code, ErrorCode::StaleRef);
    f.desktop->kill_element("save");
    auto dead = f.adapter.hit_test(handle("Save"), 40, 40, d);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().code, ErrorCode::StaleRef);
  }
  EXPECT_EQ(f.desktop->retained(), 0);

  // A look-alike answered at the point is another element: identity decides, not content.
  Fixture twin(
      scene_with("hit_test.json",
                 json::parse(R"({"scripts": [{"call": "position", "steps": [{"twin": true}]}]})")));
  auto tree = twin.observe(limits_for(5000));
  ASSERT_TRUE(tree);
  auto outcome = twin.adapter.hit_test(*find_named(*tree, "Save")->properties.element, 40, 40, d);
  ASSERT_TRUE(outcome && outcome->occluder) << (outcome ? "no occluder" : outcome.error().message);
  EXPECT_EQ(outcome->kind, HitTestOutcome::Kind::Occluded);
  EXPECT_EQ(outcome->occluder->name, "Save");
  EXPECT_NE(token_hex(*twin.desktop, "save#twin"), token_hex(*twin.desktop, "save"));
}

// Scripts under which each named menu dies as its title is read.
json closing(std::initializer_list<const char*> keys) {
  json scripts = json::array();
  for (const char* key : keys) {
    scripts.push_back(
        {{"element", key}, {"call", "copy"}, {"name", "AXTitle"}, {"steps", {{{"die", true}}}}});
  }
  return json{{"scripts", scripts}};
}

TEST(MacosWindows, AMenuThatClosesWhileReadIsReacquiredOnce) {
  {
    Fixture f(scene_with("closing_menus.json", closing({"first"})));
    TreeLimits limits = limits_for(5000);
    limits.surface = SurfaceKind::Menu;
    auto raw =
        f.adapter.observe_target(ObservationRequest{0, SurfaceKind::Menu, f.window()}, limits);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(*raw->roots[0].properties.name.get(), "Second");
  }
  Fixture f(scene_with("closing_menus.json", closing({"first", "second"})));
  TreeLimits limits = limits_for(5000);
  limits.surface = SurfaceKind::Menu;
  auto raw = f.adapter.observe_target(ObservationRequest{0, SurfaceKind::Menu, f.window()}, limits);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(raw.error().details->at("menu_root_reacquired"), true);
  EXPECT_EQ(raw.error().retry, RetryDisposition::Unsafe);
}

TEST(MacosSurfaces, TheOpenMenusAndTheFocusedWindowsSurfacesAreListed) {
  const auto target_of = [](Fixture& f) {
    const WindowRecord w = f.window();
    return ProcessTarget{static_cast<std::uint32_t>(w.pid), w.process_instance.value_or("")};
  };
  const Deadline d = deadline_after_ms(5000).value();
  {
    Fixture f(scene("surfaces.json"));
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    const std::vector<ReportSurface> want{
        {"app/menus/0", "context_menu", "Context", 1, {}},
        {"focused-window/children/0", "sheet", "Save", std::nullopt, {}}};
    EXPECT_EQ(*surfaces, want);
  }
  {
    // Every menu below a selected menu-bar item wins over the application's other menus.
    json doc = json::parse(read_fixture("surfaces.json"));
    doc["applications"][0]["menubar"]["children"] = json::parse(R"([
        {"role": "AXMenuBarItem", "title": "Apple"},
        {"role": "AXMenuBarItem", "title": "File", "selected": true, "children": [
          {"role": "AXMenu", "description": "File menu", "children": [
            {"role": "AXMenuItem", "title": "New"}, {"role": "AXMenuItem", "title": "Open"}]}]}])");
    Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    ASSERT_EQ(surfaces->size(), 2u);
    EXPECT_EQ(surfaces->front(),
              (ReportSurface{"app/menubar/children/1/children/0", "menu", "File menu", 2, {}}));
  }
  {
    // A context menu below the focused element is found by the visible-menu search.
    json doc = json::parse(read_fixture("surfaces.json"));
    doc["applications"][0].erase("menus");
    doc["applications"][0]["windows"][0]["tree"]["children"][0]["children"][0]["children"] =
        json::parse(R"([{"role": "AXGroup", "children": [{"role": "AXMenu", "title": "Spelling",
            "attributes": {"AXVisible": true}}]}])");
    Fixture f(dt::SimulatedDesktop::parse(doc.dump()).value());
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    EXPECT_EQ(surfaces->front(),
              (ReportSurface{
                  "app/focused-element/children/0/children/0", "context_menu", "Spelling", 0, {}}));
  }
  {
    Fixture f(scene_with("closing_menus.json", closing({"first"})));
    auto surfaces = f.adapter.focused_window_surface(target_of(f), d);
    ASSERT_TRUE(surfaces) << surfaces.error().message;
    EXPECT_EQ(surfaces->at(0).title, "Second");
  }
  Fixture f(scene_with("closing_menus.json", closing({"first", "second"})));
  const ProcessTarget target = target_of(f);
  auto closed = f.adapter.focused_window_surface(target, d);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(closed.error().details->at("menu_root_reacquired"), true);

  EXPECT_EQ(f.adapter.focused_window_surface({0, target.instance}, d).error().code,
            ErrorCode::InvalidArgs);
  auto [secs, micros] = parse_token_parts(target.instance);
  const ProcessTarget other{target.pid,
                            fmt::format("{}{}:{}", kProcessTokenPrefix, secs + 1, micros)};
  EXPECT_EQ(f.adapter.focused_window_surface(other, d).error().code, ErrorCode::StaleRef);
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

TEST(DesktopScene, ChildrenEndWithTheSceneAndWithAProcessThatDies) {
  auto group_alive = [](pid_t group) {
    const std::string command = fmt::format("pgrep -g {} > /dev/null", group);
    return std::system(command.c_str()) == 0;
  };
  pid_t group = 0;
  {
    auto d = scene("two_apps.json");
    group = d->process_group();
    EXPECT_TRUE(group_alive(group));
  }
  EXPECT_FALSE(group_alive(group));

  // A test process that dies without cleaning up still takes its scene's children along.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto d = dt::SimulatedDesktop::load(fixture("two_apps.json"));
    const pid_t g = d ? (*d)->process_group() : 0;
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(1);
  }
  pid_t orphaned = 0;
  ASSERT_EQ(::read(fds[0], &orphaned, sizeof orphaned), static_cast<ssize_t>(sizeof orphaned));
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(orphaned, 0);
  EXPECT_TRUE(pelto::test::eventually([&] { return !group_alive(orphaned); }));
}

TEST(DesktopScene, ALaunchReportsOnAnotherThreadOnceLateNeverOrTwice) {
  struct Case {
    const char* completion;
    int reports;
    std::chrono::milliseconds moved;
  } cases[] = {{"once", 1, std::chrono::milliseconds(0)},
               {"late", 1, std::chrono::milliseconds(1500)},
               {"never", 0, std::chrono::milliseconds(0)},
               {"twice", 2, std::chrono::milliseconds(0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion);
    pelto::clock::TestClock clock;
    pelto::clock::ScopedClock installed(clock);
    const auto start = clock.now();
    std::mutex mu;
    std::vector<std::expected<dt::RunningApplication, std::string>> reports;
    std::thread::id caller = std::this_thread::get_id(), reporter;
    pid_t launched = 0;
    {
      auto d = scene_with("two_apps.json", json{{"launchable",
                                                 {{{"name", "Calculator"},
                                                   {"bundle_id", "com.example.calculator"},
                                                   {"completion", c.completion},
                                                   {"delay_ms", 1500}}}}});
      ASSERT_TRUE(d);
      d->launch("Calculator", [&](std::expected<dt::RunningApplication, std::string> r) {
        std::lock_guard lock(mu);
        reporter = std::this_thread::get_id();
        reports.push_back(std::move(r));
      });
      // The application runs as a real process before any report arrives.
      launched = d->pid_of("Calculator");
      ASSERT_GT(launched, 0);
      EXPECT_EQ(::kill(launched, 0), 0);
      EXPECT_EQ(d->frontmost_pid(), launched);
    }
    // The scene waits for its launch reports before it ends.
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(c.reports));
    for (const auto& r : reports) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->pid, launched);
      EXPECT_EQ(r->bundle_id, "com.example.calculator");
    }
    if (c.reports > 0) {
      EXPECT_NE(reporter, caller);
    }
    EXPECT_EQ(clock.now() - start, c.moved);
  }
  auto d = scene("two_apps.json");
  std::optional<std::expected<dt::RunningApplication, std::string>> unknown, running;
  d->launch("Nothing", [&](auto r) { unknown = std::move(r); });
  d->launch("Notes", [&](auto r) { running = std::move(r); });
  d.reset();
  ASSERT_TRUE(unknown && running);
  EXPECT_FALSE(*unknown);
  ASSERT_TRUE(*running);
  EXPECT_EQ((*running)->name, "Notes");
}

TEST(RoleMapping, SubrolesFirstThenRolesWholeAndCaseSensitive) {
  struct Case {
    const char* role;
    const char* subrole;
    const char* name;
  } cases[] = {
      {"AXCheckBox", "AXSwitch", "switch"},
      {"AXButton", "AXToggleButton", "button"},
      {"AXCheckBox", "AXToggleButton", "checkbox"},
      {"AXGroup", "AXToggleButton", "button"},
      {"AXGroup", "AXLandmarkMain", "main"},
      {"AXGroup", "AXStandardWindow", "group"},
      {"AXMenuBar", nullptr, "menu"},
      {"AXMenuBarItem", nullptr, "menuitem"},
      {"AXPopUpButton", nullptr, "combobox"},
      {"AXStepper", nullptr, "incrementor"},
      {"AXValueIndicator", nullptr, "handle"},
      {"AXOutlineRow", nullptr, "treeitem"},
      {"axbutton", nullptr, "unknown"},
      {"AXButto", nullptr, "unknown"},
      {"AXButtonX", nullptr, "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) {
    const auto subrole = c.subrole ? std::optional<std::string_view>(c.subrole) : std::nullopt;
    EXPECT_EQ(role_name_for(c.role, subrole), c.name)
        << c.role << " " << (c.subrole ? c.subrole : "");
  }
}

}  // namespace
}  // namespace tendril::macos
