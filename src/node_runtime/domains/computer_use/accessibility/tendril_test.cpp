// The bridge's descriptions of library errors, its deadlines and the window list as the window
// server gives it over the live desktop.

#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "tendril/core/commands/commands.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(TendrilBridge, DescribesLibraryErrorsWithTheirCodes) {
  EXPECT_EQ(describe_automation_error(tendril::with_suggestion(
                tendril::adapter_error(tendril::ErrorCode::AppNotFound, "no app"), "launch it")),
            "APP_NOT_FOUND: no app (launch it)");
  auto io = tendril::io_error(tendril::IoKind::Other, "disk gone");
  io.suggestion = "ignored";  // only a structured error's suggestion is told
  EXPECT_EQ(describe_automation_error(io), "INTERNAL: IO error: disk gone");
  EXPECT_TRUE(bridge_deadline(1000));
  auto refused = bridge_deadline(tendril::kMaxTimeoutMs + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_TRUE(refused.error().message().starts_with("INVALID_ARGS: ")) << refused.error().message();
}

TEST(TendrilBridge, ListsTheWindowServersWindowsFrontToBack) {
  pelto::test::LiveScene live;
  ASSERT_TRUE(live.start(
      {{"applications",
        {{{"name", "Mail"},
          {"windows",
           {{{"number", 0}, {"title", "Unnumbered"}, {"bounds", {10, 20, -5, 30}}, {"layer", 3}},
            {{"number", 9}, {"title", "Hidden"}, {"bounds", {0, 0, 1, 1}}, {"on_screen", false}}}}},
         {{"name", "Notes"},
          {"frontmost", true},
          {"windows", {{{"number", 7}, {"title", "Notes"}, {"bounds", {1, 2, 3, 4}}}}}}}}}));
  auto engine = accessibility_engine();
  ASSERT_TRUE(engine) << engine.error().message();
  const auto windows = list_cg_windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].id, "w-7");
  EXPECT_EQ(windows[0].owner_name, "Notes");
  EXPECT_EQ((std::array{windows[0].left, windows[0].top, windows[0].right, windows[0].bottom}),
            (std::array{1.0, 2.0, 4.0, 6.0}));
  EXPECT_EQ(windows[1].id, std::nullopt);
  EXPECT_EQ(windows[1].right, 10.0);  // a negative width counts as none
  EXPECT_EQ(windows[1].bottom, 50.0);
  EXPECT_EQ(windows[1].layer, 3);
  EXPECT_FALSE(windows[2].is_on_screen);
  const auto shown = on_screen_cg_windows(windows);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Unnumbered");
}

TEST(TendrilBridge, LibraryErrorsMapOntoTheirDeliveryOutcome) {
  using tendril::DispatchDisposition;
  using tendril::ErrorCode;
  auto err = [](ErrorCode code, DispatchDisposition delivery, const char* suggestion = nullptr) {
    auto e = tendril::adapter_error(code, "msg");
    e.delivery = delivery;
    if (suggestion) e = tendril::with_suggestion(e, suggestion);
    return e;
  };
  const std::string uncertain =
      "DELIVERY_UNCERTAIN: the accessibility action may already have taken effect; observe the "
      "screen again before acting on this element";
  const struct {
    tendril::AdapterError error;
    std::string text;
    int klass;
  } cases[] = {
      {err(ErrorCode::ElementNotFound, DispatchDisposition::DeliveryUncertain), uncertain, 2},
      {err(ErrorCode::Timeout, DispatchDisposition::DeliveredVerified), uncertain, 2},
      {err(ErrorCode::StaleRef, DispatchDisposition::NotDelivered, "Run 'snapshot'"),
       "NOT_ACTIONABLE: STALE_REF: msg (Run 'snapshot')", 1},
      {err(ErrorCode::PolicyDenied, DispatchDisposition::NotDelivered, "enable it"),
       "NOT_ACTIONABLE: POLICY_DENIED: msg (enable it)", 1},
      {err(ErrorCode::Timeout, DispatchDisposition::Unknown, "busy"), "TIMEOUT: msg (busy)", 0},
      {tendril::io_error(tendril::IoKind::Other, "disk gone"), "INTERNAL: IO error: disk gone", 0},
  };
  for (const auto& c : cases) {
    const NodeError mapped = map_delivery_outcome(c.error);
    EXPECT_EQ(mapped.kind(), NodeError::Kind::ExecutionFailed);
    EXPECT_EQ(mapped.message(), c.text);
    EXPECT_EQ(classify_semantic_error(mapped), c.klass) << c.text;
  }
  EXPECT_EQ(classify_semantic_error(NodeError::timeout("DELIVERY_UNCERTAIN: x")), 0);
}

TEST(TendrilBridge, ASemanticResultCarriesTheReportAndChecksASetValue) {
  const SemanticAction set{SemanticAction::Kind::SetValue, "a  b"};
  const struct {
    json report;
    bool verified;
    json actual;
  } cases[] = {
      {{{"disposition", {{"delivery", "not_delivered"}}}}, true, nullptr},
      {{{"disposition", {{"delivery", "delivered_unverified"}}},
        {"post_state", {{"value", " a b"}}}},
       true,
       " a b"},
      {{{"disposition", {{"delivery", "delivered_unverified"}}}, {"post_state", {{"value", "ab"}}}},
       false,
       "ab"},
      {{{"post_state", {{"value", 7}}}}, false, nullptr},
  };
  for (const auto& c : cases) {
    const json out = semantic_action_result(c.report, set);
    EXPECT_EQ(out["verified"], c.verified) << c.report.dump();
    EXPECT_EQ(out["actualValue"], c.actual);
    EXPECT_EQ(out["expectedValue"], "a  b");
    EXPECT_EQ(out["action"], "setValue");
  }
  const json pressed =
      semantic_action_result(json{{"steps", json::array()}, {"extra", 1}}, SemanticAction{});
  EXPECT_EQ(pressed, (json{{"success", true},
                           {"action", "press"},
                           {"engine", "tendril"},
                           {"delivery", "delivered_unverified"},
                           {"steps", json::array()}}));
}

json editor_scene() {
  return {
      {"applications",
       {{{"name", "Editor"},
         {"frontmost", true},
         {"windows",
          {{{"number", 3},
            {"title", "Draft"},
            {"bounds", {0, 0, 400, 300}},
            {"tree",
             {{"key", "window"},
              {"children",
               {{{"key", "save"},
                 {"role", "AXButton"},
                 {"title", "Save"},
                 {"frame", {10, 10, 80, 24}},
                 {"actions", {"AXPress"}}},
                {{"key", "status"},
                 {"role", "AXStaticText"},
                 {"value", "Unsaved"},
                 {"frame", {10, 50, 80, 20}}},
                {{"key", "note"},
                 {"role", "AXTextField"},
                 {"title", "Note"},
                 {"value", ""},
                 {"settable", {"AXValue", "AXFocused"}},
                 {"frame", {10, 80, 200, 20}}}}}}}}}},
         {"behaviours",
          {{{"element", "save"},
            {"action", "AXPress"},
            {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Saved"}}}}}}}}}};
}

TEST(TendrilBridge, ActsByASnapshotReferenceThroughTheEngine) {
  tendril::macos::CommandHome home;
  tendril::macos::Fixture f(tendril::macos::scene_of(editor_scene()));
  auto engine = accessibility_engine();
  ASSERT_TRUE(engine) << engine.error().message();
  auto shot = tendril::take_snapshot(**engine, tendril::SnapshotRequest{{}, {"Editor", {}}});
  ASSERT_TRUE(shot) << shot.error().message;
  std::map<std::string, std::string> refs;
  for (const auto& n : shot->tree.children)
    if (n.ref_id && n.name) refs[*n.name] = *n.ref_id;
  ASSERT_TRUE(refs.contains("Save") && refs.contains("Note"));

  auto pressed = ax_semantic_action(" " + refs["Save"] + " ", SemanticAction{});
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ((*pressed)["engine"], "tendril");
  EXPECT_EQ((*pressed)["action"], "press");
  EXPECT_TRUE((*pressed)["delivery"].get<std::string>().starts_with("delivered"));
  EXPECT_EQ(f.desktop->attribute("status", "AXValue"),
            (desktop::AxValue{desktop::to_utf16("Saved")}));

  auto set = ax_semantic_action(refs["Note"], {SemanticAction::Kind::SetValue, "a b"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)["verified"], true) << set->dump();
  EXPECT_EQ(f.desktop->attribute("note", "AXValue"), (desktop::AxValue{desktop::to_utf16("a b")}));

  auto bare = ax_semantic_action(" e2 ", SemanticAction{});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            "NOT_ACTIONABLE: element 'e2' has no accessibility action; act on it by coordinates");
  EXPECT_EQ(classify_semantic_error(bare.error()), 1);
  auto prepared = prepare_semantic_target("@s1:e2", std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, (json{{"activated", false}}));
}

// The macOS adapter over a scene, with its interaction lease in a folder of the test's own,
// recording what the bridge asks of it and letting a test change the desktop's answers.
class WatchedAdapter final : public tendril::macos::MacosAdapter {
 public:
  WatchedAdapter(const tendril::macos::Fixture& f, fs::path runtime)
      : MacosAdapter(f.desktop, desktop::system_process_table()), runtime_(std::move(runtime)) {}

  tendril::AdapterResult<tendril::InteractionLease> inherited_interaction_lease(
      tendril::Deadline d) const override {
    return tendril::acquire_interaction_lease_in(runtime_, std::nullopt, d);
  }
  tendril::AdapterResult<void> focus_application_window(const tendril::ProcessTarget& target,
                                                        tendril::Deadline d) const override {
    lock_free_during_focus = lock_free();
    focused.push_back(target.pid);
    return MacosAdapter::focus_application_window(target, d);
  }
  tendril::AdapterResult<std::vector<tendril::AppRecord>> list_apps(
      tendril::Deadline d) const override {
    lookups.push_back(d.timeout_ms);
    if (settled && d.timeout_ms <= 1) return settled->apps;
    auto apps = MacosAdapter::list_apps(d);
    if (apps && edit_apps) edit_apps(*apps);
    return apps;
  }
  tendril::AdapterResult<std::vector<tendril::WindowRecord>> list_windows(
      const tendril::WindowQuery& query, tendril::Deadline d) const override {
    lookups.push_back(d.timeout_ms);
    if (settled && d.timeout_ms <= 1 && !query.app_name && !query.focused_only)
      return settled->windows;
    auto windows = MacosAdapter::list_windows(query, d);
    if (windows && edit_windows) edit_windows(*windows);
    return windows;
  }
  tendril::AdapterResult<std::optional<tendril::AppRecord>> frontmost_application(
      tendril::Deadline d) const override {
    lookups.push_back(d.timeout_ms);
    if (settled && d.timeout_ms <= 1) return settled->front;
    return MacosAdapter::frontmost_application(d);
  }
  tendril::AdapterResult<std::optional<tendril::FocusedWindow>> verify_window_focus(
      tendril::Deadline d) const override {
    lookups.push_back(d.timeout_ms);
    if (on_focus_read) on_focus_read();
    if (no_focused_window) return std::nullopt;
    return MacosAdapter::verify_window_focus(d);
  }
  tendril::AdapterResult<std::vector<tendril::ReportSurface>> focused_window_surface(
      const tendril::ProcessTarget& target, tendril::Deadline d) const override {
    ++surface_reads;
    return MacosAdapter::focused_window_surface(target, d);
  }
  tendril::AdapterResult<tendril::RawObservation> observe_target(
      const tendril::ObservationRequest& request,
      const tendril::TreeLimits& limits) const override {
    reads.push_back({request.surface, limits.max_depth,
                     limits.deadline ? tendril::deadline_remaining_ms(*limits.deadline) : 0});
    return MacosAdapter::observe_target(request, limits);
  }

  bool lock_free() const {
    const std::string command = "flock -n '" + (runtime_ / "interaction.lock").string() + "' true";
    return std::system(command.c_str()) == 0;
  }

  struct Read {
    tendril::SurfaceKind surface;
    std::uint8_t depth;
    std::uint64_t remaining_ms;
  };
  mutable std::vector<std::uint64_t> lookups;
  mutable std::vector<Read> reads;
  mutable std::vector<std::uint32_t> focused;
  mutable int surface_reads = 0;
  mutable std::optional<bool> lock_free_during_focus;
  std::function<void(std::vector<tendril::AppRecord>&)> edit_apps;
  std::function<void(std::vector<tendril::WindowRecord>&)> edit_windows;
  std::function<void()> on_focus_read;
  bool no_focused_window = false;
  // Answers for lookups of 1 ms, read beforehand: in so short a time the library's wait for
  // the process table to settle (other tests start and end processes) may not end.
  struct Settled {
    std::vector<tendril::AppRecord> apps;
    std::vector<tendril::WindowRecord> windows;
    std::optional<tendril::AppRecord> front;
  };
  std::optional<Settled> settled;
  void settle() {
    const auto d = tendril::deadline_after_ms(5'000).value();
    settled = Settled{MacosAdapter::list_apps(d).value(), MacosAdapter::list_windows({}, d).value(),
                      MacosAdapter::frontmost_application(d).value()};
  }

 private:
  fs::path runtime_;
};

// A window that says it is not minimized, as activation reads before it writes.
json window_of(int number, const char* title, json children = json::array()) {
  return {{"number", number},
          {"title", title},
          {"bounds", {0, 0, 400, 300}},
          {"tree", {{"children", std::move(children)}, {"attributes", {{"AXMinimized", false}}}}}};
}

struct Desk : tendril::macos::CommandHome {
  explicit Desk(const json& scene) : f(tendril::macos::scene_of(scene)), adapter(f, runtime()) {}
  std::int32_t pid_of(const std::string& name) {
    auto apps = f.adapter.list_apps(tendril::deadline_after_ms(2000).value());
    for (const auto& a : apps.value())
      if (a.name == name) return a.pid;
    ADD_FAILURE() << name << " is not running";
    return 0;
  }
  tendril::macos::Fixture f;
  WatchedAdapter adapter;
};

TEST(TendrilActivation, FocusesAChildUnderTheLeaseAndRefusesWhatItCannotName) {
  Desk d(json{{"applications",
               {{{"name", "Editor"}, {"frontmost", true}, {"windows", {window_of(3, "Draft")}}},
                {{"name", "Twin"}, {"windows", {window_of(4, "Twin")}}},
                {{"name", "Twin"}},
                {{"name", "Mail"}, {"windows", {window_of(5, "Inbox")}}}}}});
  const auto mail = d.pid_of("Mail");
  ASSERT_GT(mail, 0);
  auto done = activate_app_by_pid(d.adapter, mail);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(d.adapter.focused, std::vector<std::uint32_t>{static_cast<std::uint32_t>(mail)});
  EXPECT_EQ(d.adapter.lock_free_during_focus, false);  // held around the focus call
  EXPECT_TRUE(d.adapter.lock_free());                  // and released on return
  EXPECT_EQ(d.adapter.lookups.front(), 1'500u);

  auto message = [](const auto& result) {
    return result ? std::string("succeeded") : result.error().message();
  };
  EXPECT_EQ(message(activate_app_by_pid(d.adapter, -4)), "APP_NOT_FOUND: invalid pid -4");
  EXPECT_EQ(message(activate_app_by_pid(d.adapter, 2147483646)),
            "APP_NOT_FOUND: no application with pid 2147483646");
  EXPECT_EQ(message(activate_app_target(d.adapter, std::nullopt, "twin")),
            "AMBIGUOUS_TARGET: multiple applications answer to 'twin'");
  EXPECT_EQ(message(activate_app_target(d.adapter, std::nullopt, "Nobody")),
            "APP_NOT_FOUND: no running application answers to 'Nobody'");
  EXPECT_EQ(message(activate_app_target(d.adapter, 0, std::nullopt)), "succeeded");
  EXPECT_EQ(d.adapter.focused.size(), 1u);
  auto by_name = activate_app_target(d.adapter, std::nullopt, "editor");
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(d.adapter.focused.back(), static_cast<std::uint32_t>(d.pid_of("Editor")));

  d.adapter.edit_apps = [](auto& apps) {
    for (auto& a : apps) a.process_instance.reset();
  };
  EXPECT_EQ(message(activate_app_by_pid(d.adapter, mail)),
            "NOT_ACTIONABLE: no process identity for pid " + std::to_string(mail));
  // Through the engine, whose lease is the desktop's own; a failed activation is no error.
  auto prepared = prepare_semantic_target("@s1:e1", mail);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, (json{{"activated", true}}));
  prepared = prepare_semantic_target("@s1:e1", -1);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, (json{{"activated", false}}));
  EXPECT_EQ(prepare_semantic_target("e1", mail).error().message(),
            "NOT_ACTIONABLE: element 'e1' has no accessibility action; act on it by coordinates");
}

json button(const char* key, const char* title) {
  return {{"key", key},
          {"role", "AXButton"},
          {"title", title},
          {"frame", {10, 10, 80, 24}},
          {"actions", {"AXPress"}}};
}

// The test clock, whose pauses also pass on the real one: a library wait for the desktop's
// processes to settle (other tests start and end theirs) then takes as long as it would.
class PausingTestClock final : public pelto::clock::Clock {
 public:
  std::chrono::nanoseconds now() override { return test.now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    pelto::clock::system_clock().sleep_for(d);
    test.sleep_for(d);
  }
  pelto::clock::TestClock test;
};

// A window with one button, a menu bar and an open context menu.
json editor_with_context_menu() {
  return {
      {"applications",
       {{{"name", "Editor"},
         {"frontmost", true},
         {"windows", {window_of(3, "Draft", {button("save", "Save")})}},
         {"menubar",
          {{"title", "Menu bar"}, {"children", {{{"role", "AXMenuBarItem"}, {"title", "File"}}}}}},
         {"menus",
          {{{"key", "context"},
            {"title", "Context"},
            {"attributes", {{"AXVisible", true}}},
            {"children", {{{"role", "AXMenuItem"}, {"title", "Copy"}}}}}}}}}}};
}

TEST(TendrilCapture, AShortBudgetLeavesLookupsAMillisecondAndTheSnapshotItsMinimum) {
  PausingTestClock clock;
  pelto::clock::ScopedClock installed{clock};
  Desk d(editor_with_context_menu());
  d.adapter.settle();
  d.adapter.no_focused_window = true;
  d.adapter.on_focus_read = [&] { clock.test.advance(std::chrono::milliseconds(3'200)); };
  auto captured = capture_target_surfaces(d.adapter, std::nullopt, {}, 0);
  ASSERT_TRUE(captured) << captured.error().message();
  // The focused window, the frontmost application and its main window; then the snapshot's
  // own lookup within its 1,000 ms and the menu bar's within what is left of the 800 ms
  // (the library's pauses pass on the test clock too).
  ASSERT_EQ(d.adapter.lookups.size(), 5u);
  EXPECT_EQ(std::vector(d.adapter.lookups.begin(), d.adapter.lookups.begin() + 4),
            (std::vector<std::uint64_t>{1'500, 1, 1, 1'000}));
  EXPECT_LE(d.adapter.lookups[4], 800u);
  EXPECT_GT(d.adapter.lookups[4], 299u);
  EXPECT_EQ(d.adapter.surface_reads, 0);  // no time for the menu
  ASSERT_EQ(d.adapter.reads.size(), 2u);
  EXPECT_EQ(d.adapter.reads[0].surface, tendril::SurfaceKind::Window);
  EXPECT_EQ(d.adapter.reads[0].depth, 1);  // depth 0 reads 1
  EXPECT_LE(d.adapter.reads[0].remaining_ms, 1'000u);
  EXPECT_GT(d.adapter.reads[0].remaining_ms, 800u);
  EXPECT_EQ(d.adapter.reads[1].surface, tendril::SurfaceKind::Menubar);
  ASSERT_EQ(captured->size(), 2u);
  EXPECT_EQ((*captured)[0].kind, tendril::SurfaceKind::Window);
  EXPECT_EQ((*captured)[1].kind, tendril::SurfaceKind::Menubar);
}

TEST(TendrilCapture, AnOpenMenuComesFirstAndDepthIsBounded) {
  Desk d(editor_with_context_menu());
  const auto pid = d.pid_of("Editor");
  auto captured = capture_target_surfaces(d.adapter, pid, {}, 80);
  ASSERT_TRUE(captured) << captured.error().message();
  std::vector<tendril::SurfaceKind> kinds;
  for (const auto& c : *captured) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector{tendril::SurfaceKind::Menu, tendril::SurfaceKind::Window,
                                tendril::SurfaceKind::Menubar}));
  std::vector<int> depths;
  for (const auto& r : d.adapter.reads) depths.push_back(r.depth);
  EXPECT_EQ(depths, (std::vector<int>{50, 50, 2}));

  auto elements = surfaces_to_elements(d.adapter, pid, {}, 80, 1.0);
  ASSERT_TRUE(elements) << elements.error().message();
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[1].path, "n:1");
  ASSERT_EQ((*elements)[1].children.size(), 1u);
  EXPECT_EQ((*elements)[1].children[0].title, "Save");
  EXPECT_TRUE((*elements)[1].children[0].path.starts_with("@")) << (*elements)[1].children[0].path;
  EXPECT_TRUE((*elements)[1].children[0].is_clickable);
  auto found = find_elements_in_surfaces(d.adapter, pid, {.label = "copy"}, 1.0);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].title, "Copy");
}

TEST(TendrilCapture, WindowChoiceAndOwnerChecks) {
  Desk d(json{{"applications",
               {{{"name", "Editor"},
                 {"frontmost", true},
                 {"windows",
                  {window_of(3, "Doc 1", {button("a", "A")}),
                   window_of(4, "Doc 2", {button("b", "B")})}}}}}});
  auto message = [](const auto& result) {
    return result ? std::string("succeeded") : result.error().message();
  };
  EXPECT_EQ(message(capture_target_surfaces(d.adapter, std::nullopt, {.window_title = " DOC "}, 5)),
            "AMBIGUOUS_TARGET: more than one window matches; pass windowId");
  EXPECT_EQ(message(capture_target_surfaces(d.adapter, std::nullopt, {.window_title = "memo"}, 5)),
            "WINDOW_NOT_FOUND: no window matches the requested target");
  auto second = capture_target_surfaces(d.adapter, std::nullopt, {.window_id = "w-4"}, 5);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->back().kind, tendril::SurfaceKind::Window);
  EXPECT_EQ(second->back().snapshot.tree.children.at(0).name, "B");

  d.adapter.no_focused_window = true;
  d.adapter.edit_windows = [](auto& windows) {
    for (auto& w : windows)
      if (w.is_main) w.process_instance = "another-process";
  };
  EXPECT_EQ(message(capture_target_surfaces(d.adapter, std::nullopt, {}, 5)),
            "STALE_REF: main window does not belong to the captured menu process");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
