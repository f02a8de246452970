#include <gtest/gtest.h>
#include <unistd.h>

#include "common/clock/clock.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/tree/anchor_roots.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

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
  foreign.process_instance =
      process_instance_token(*dt::system_process_table(), ::getpid()).value();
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
    const RefEntry saved = saved_ok(once, *tree);
    const auto before = clock.now();
    auto found = once.adapter.resolve_saved_target(saved, on_clock);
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
  // The application's windows as one page, then two steps: the window's list read once, the
  // form's three times; each a count, a read and a count.
  const json& stats = gone.error().details->at("query_stats");
  EXPECT_EQ(stats.at("reads").at("child_reads"), 15);
  EXPECT_EQ(stats.at("traversal").at("nodes_visited"), 2);
  EXPECT_EQ(stats.at("traversal").at("limits").at("child_count_changes"), 1);
}

TEST(MacosResolution, AVerifiedWindowNumberMustNameOneAccessibilityWindow) {
  json doc = json::parse(read_fixture("notes_form.json"));
  doc["faults"] = {{"element_tokens", false}};
  json second = doc["applications"][0]["windows"][0];
  second["title"] = "Copy";
  second["tree"] = {{"key", "copy"}};
  // The window server numbers it apart; the accessibility bridge gives it the first's number.
  second["bridge_number"] = second["number"];
  second["number"] = 99;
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
    if (c.bridge_error == 0) patch["faults"]["window_numbers"] = false;
    Fixture f(scene_with("notes_form.json", patch));
    auto observed = f.observe(limits_for(5000));
    ASSERT_TRUE(observed);
    const RefEntry saved = saved_ok(f, *observed);
    // The bridge fails only after the window was listed and observed.
    if (c.bridge_error != 0) {
      f.desktop->script_calls({{{"element", "window"},
                                {"call", "window_number"},
                                {"steps", {{{"error", c.bridge_error}, {"times", 1000}}}}}});
    }
    auto refused = f.adapter.resolve_saved_target(saved, deadline_after_ms(200).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().details->at("kind"), c.kind);
    EXPECT_EQ(refused.error().details->at("resolution_phase"), "locator_anchor_roots");
    EXPECT_EQ(refused.error().details->contains("deadline_elapsed"), c.retried);
  }

  // A window list that reports more windows than it hands out is read again until the deadline.
  Fixture short_list(scene_with("notes_form.json", json::parse(R"({"faults": {"element_tokens":
      false}})")));
  auto short_tree = short_list.observe(limits_for(5000));
  ASSERT_TRUE(short_tree);
  const RefEntry listed = saved_ok(short_list, *short_tree);
  short_list.desktop->script_calls(json::parse(R"([{"element": "Notes", "call": "count",
      "name": "AXWindows", "steps": [{"extra_count": 1, "times": 1000}]}])"));
  auto cut = short_list.adapter.resolve_saved_target(listed, deadline_after_ms(200).value());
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

// The first item of the open menu, saved without a token.
RefEntry saved_menu_item(Fixture& f) {
  const WindowRecord w = f.window();
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.role = "menuitem";
  entry.source_surface = SurfaceKind::Menu;
  entry.path_is_absolute = true;
  entry.path = {0};
  return entry;
}

TEST(MacosResolution, AMenuThatClosesUnderTheWalkIsSoughtAgainOnce) {
  const auto closing_roles = [](std::initializer_list<const char*> keys) {
    json patch = {{"faults", {{"element_tokens", false}}}, {"scripts", json::array()}};
    for (const char* key : keys) {
      patch["scripts"].push_back(
          {{"element", key}, {"call", "copy"}, {"name", "AXRole"}, {"steps", {{{"die", true}}}}});
    }
    return patch;
  };
  Fixture once(scene_with("closing_menus.json", closing_roles({"first"})));
  auto found =
      once.adapter.resolve_saved_target(saved_menu_item(once), deadline_after_ms(5000).value());
  ASSERT_TRUE(found) << found.error().message;

  Fixture twice(scene_with("closing_menus.json", closing_roles({"first", "second"})));
  auto gone =
      twice.adapter.resolve_saved_target(saved_menu_item(twice), deadline_after_ms(5000).value());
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
  EXPECT_EQ(timed_out.error().code, ErrorCode::Timeout);
  EXPECT_EQ(timed_out.error().details->at("deadline_elapsed"), true);
}

// Saved references without a token, anchored at their window by its title.
RefEntry saved_by_title(Fixture& f, std::string_view title) {
  const WindowRecord w = f.window();
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(w.pid);
  entry.process_instance = w.process_instance;
  entry.role = "button";
  entry.name = "OK";
  entry.source_app = w.app_name;
  entry.source_window_title = std::string(title);
  entry.path_is_absolute = true;
  entry.path = {0};
  return entry;
}

TEST(MacosResolution, SavedRootsAreReadWholeAndATitleNamesOneWindow) {
  const json twin_windows = json::parse(R"({"faults": {"element_tokens": false},
    "applications": [{"name": "Notes", "frontmost": true, "windows": [
      {"number": 7, "title": "Notes", "bounds": [0, 0, 300, 200],
       "tree": {"children": [{"role": "AXButton", "title": "OK", "frame": [10, 10, 50, 20]}]}},
      {"number": 8, "title": "Notes", "bounds": [0, 300, 300, 200],
       "tree": {"children": [{"role": "AXButton", "title": "OK", "frame": [10, 310, 50, 20]}]}},
      {"number": 9, "title": "Notes", "bounds": [400, 0, 300, 200], "tree": {}}]}]})");
  Fixture f(scene_of(twin_windows));
  auto ambiguous =
      f.adapter.resolve_saved_target(saved_by_title(f, "Notes"), deadline_after_ms(5000).value());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(ambiguous.error().message, "Multiple windows matched the saved title 'Notes'");
  EXPECT_EQ(ambiguous.error().details->at("candidate_count_at_least"), 2);
  EXPECT_EQ(ambiguous.error().details->at("kind"), "source_window_title_ambiguous");
  EXPECT_EQ(ambiguous.error().details->at("resolution_phase"), "locator_anchor_roots");

  // A list longer than the page the budget leaves is never taken for the whole list.
  json crowded = json::parse(R"({"applications": [{"name": "Crowd", "windows": [
      {"number": 3, "title": "Crowd", "bounds": [0, 0, 300, 200],
       "tree": {"children": [{"key": "group", "role": "AXGroup", "children": []}]}}]}]})");
  auto& children = crowded["applications"][0]["windows"][0]["tree"]["children"][0]["children"];
  for (int i = 0; i < 4097; ++i) children.push_back({{"role", "AXStaticText"}});
  Fixture c(scene_of(crowded));
  PathBudget budget;
  const Instant until = ax_deadline_from_budget(deadline_after_ms(5000).value()).value();
  auto page = read_root_array(*c.desktop, c.desktop->element("group"), "AXChildren", until, budget);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(page.error().message, "Strict resolution could not read AXChildren completely");
  EXPECT_EQ(page.error().details->at("kind"), "resolution_root_array_incomplete");
  EXPECT_EQ(page.error().details->at("loaded_count"), 4096);
  EXPECT_EQ(page.error().details->at("total_count"), 4097);
  EXPECT_EQ(page.error().retry, RetryDisposition::Safe);
  // Two counts and 32 chunks of 128.
  EXPECT_EQ(
      serialize_query_stats(budget.stats).dump().find("\"child_reads\":34") != std::string::npos,
      true)
      << serialize_query_stats(budget.stats).dump();
  EXPECT_EQ(budget.edges, 4096u);
}

TEST(MacosResolution, AMenuSourcePastItsDeadlineFailsBeforeAnyRead) {
  Fixture f(
      scene_with("closing_menus.json", json::parse(R"({"faults": {"element_tokens": false}})")));
  const RefEntry entry = saved_menu_item(f);
  const std::size_t before = f.desktop->calls().size();
  // Every read of the clock moves it on a millisecond, so the deadline passes as it is taken.
  const Instant base = monotonic_now();
  std::uint64_t reads = 0;
  ScopedClockOverride ticking([&] {
    return *checked_add(
        base,
        Duration{0, static_cast<std::uint32_t>(std::min<std::uint64_t>(++reads, 999) * 1'000'000)});
  });
  auto late = f.adapter.resolve_saved_target(entry, deadline_after_ms(2).value());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Timeout);
  EXPECT_EQ(f.desktop->calls().size(), before);
}

}  // namespace
}  // namespace tendril::macos
