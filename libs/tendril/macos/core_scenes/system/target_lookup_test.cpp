#include "tendril/core/system/target_lookup.hpp"

#include <gtest/gtest.h>

#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril {
namespace {

namespace dt = pelto::desktop;
using macos::Fixture;
using nlohmann::json;

json app(const std::string& name, std::vector<int> windows, bool frontmost = false) {
  json listed = json::array();
  for (const int n : windows) {
    listed.push_back({{"number", n},
                      {"title", name + " " + std::to_string(n)},
                      {"bounds", {20 * n, 20, 300, 200}}});
  }
  json a{{"name", name}, {"windows", listed}};
  if (frontmost) a["frontmost"] = true;
  return a;
}

std::shared_ptr<dt::SimulatedDesktop> desktop_of(json apps) {
  return macos::scene_of(json{{"applications", std::move(apps)}});
}

Deadline soon() { return deadline_after_ms(5'000).value(); }

AdapterResult<WindowRecord> window_of(const Fixture& f, const std::optional<std::string>& name,
                                      const std::optional<std::string>& id = std::nullopt) {
  return resolve_shell_surface(f.adapter, name, id, SurfaceKind::Window, soon());
}

TEST(TargetLookup, WindowTieBreaksPreferTheFocusedWindowAndRefuseTheRest) {
  // Two visible windows of the frontmost application: its focused one wins.
  Fixture notes(desktop_of({app("Notes", {1, 2}, true)}));
  auto focused = window_of(notes, "Notes");
  ASSERT_TRUE(focused) << focused.error().message;
  EXPECT_EQ(focused->id, "w-1");
  EXPECT_TRUE(focused->is_focused);

  struct Case {
    int instances;
    std::size_t summaries;
    bool truncated;
  } cases[] = {{2, 2, false}, {12, 10, true}};
  for (const Case& c : cases) {
    // Each instance's one window is its main window, and none of them is focused.
    json apps = json::array({app("Finder", {90}, true)});
    for (int i = 0; i < c.instances; ++i) apps.push_back(app("Viewer", {i + 1}));
    Fixture f(desktop_of(apps));
    auto refused = window_of(f, "Viewer");
    ASSERT_FALSE(refused);
    const AdapterError& e = refused.error();
    EXPECT_EQ(e.code, ErrorCode::AmbiguousTarget);
    EXPECT_EQ(e.message, "More than one window matches the target");
    EXPECT_EQ(e.suggestion, "Run 'list-windows' and retry with --window-id <id>.");
    EXPECT_EQ(e.delivery, DispatchDisposition::NotDelivered);
    EXPECT_EQ(e.details->at("candidate_count"), c.instances);
    EXPECT_EQ(e.details->at("candidate_summaries_truncated"), c.truncated);
    const json& summaries = e.details->at("candidates");
    ASSERT_EQ(summaries.size(), c.summaries);
    EXPECT_EQ(
        summaries[0],
        (json{{"id", "w-1"}, {"is_focused", false}, {"title", "Viewer 1"}, {"visible", true}}));
  }
}

TEST(TargetLookup, AWindowIdMustBeListed) {
  Fixture f(desktop_of({app("Notes", {1, 2}, true)}));
  auto second = window_of(f, "Notes", "w-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Notes 2");
  for (const auto& name : {std::optional<std::string>("Notes"), std::optional<std::string>()}) {
    auto missing = window_of(f, name, "w-99");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::WindowNotFound);
    EXPECT_EQ(missing.error().message, "No window with id w-99");
    EXPECT_EQ(missing.error().suggestion, "Run 'list-windows' to see available window IDs.");
  }
}

TEST(TargetLookup, AnApplicationIsOneExactProcess) {
  Fixture f(desktop_of({app("Viewer", {1}), app("Viewer", {2}), app("Notes", {3}, true)}));
  auto refused =
      resolve_target_app(f.adapter, "Viewer", std::nullopt, SurfaceKind::Menubar, soon());
  ASSERT_FALSE(refused);
  std::vector<std::int32_t> viewers;
  std::int32_t notes_pid = 0;
  const auto apps = f.adapter.find_applications(std::nullopt, std::nullopt, soon());
  ASSERT_TRUE(apps);
  for (const AppRecord& a : *apps) {
    if (a.name == "Viewer") viewers.push_back(a.pid);
    if (a.name == "Notes") notes_pid = a.pid;
  }
  ASSERT_EQ(viewers.size(), 2u);
  const AdapterError& e = refused.error();
  EXPECT_EQ(e.code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(e.message, "Multiple application instances matched 'Viewer'");
  EXPECT_EQ(e.suggestion, fmt::format("2 running instances match (pids [{},{}]); this command "
                                      "selects a process by name and has no pid or instance flag "
                                      "to disambiguate",
                                      viewers[0], viewers[1]));
  EXPECT_EQ(e.details->at("candidate_pids"), json(viewers));
  EXPECT_EQ(e.details->at("candidates").size(), 2u);

  // One instance is the target as a whole, with its process identity.
  auto notes = resolve_target_app(f.adapter, "Notes", std::nullopt, SurfaceKind::Menubar, soon());
  ASSERT_TRUE(notes) << notes.error().message;
  ASSERT_EQ(notes->size(), 1u);
  const AppRecord& record = std::get<AppRecord>(notes->front());
  EXPECT_EQ(record.pid, notes_pid);
  EXPECT_TRUE(process_target_of(record));

  auto unknown = resolve_target_app(f.adapter, "Mail", std::nullopt, SurfaceKind::Menubar, soon());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::AppNotFound);
  EXPECT_EQ(unknown.error().message,
            "Application 'Mail' was not found with exact process identity");
}

TEST(TargetLookup, AnApplicationWithoutWindowsIsATargetOnlyWhenItSaysSo) {
  // An accessory application (a menu-bar agent) may be read as a whole; a regular one that
  // shows no window may not.
  json agent = app("Agent", {});
  agent["regular"] = false;
  Fixture f(desktop_of({app("Notes", {1}, true), agent, app("Player", {})}));
  auto refused = window_of(f, "Player");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::WindowNotFound);
  EXPECT_EQ(refused.error().message, "Application 'Player' is running but has no matching window");
  EXPECT_EQ(refused.error().suggestion,
            "Wait for the app to present a window, or run 'list-windows --app'.");

  auto whole = window_of(f, "Agent");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->id, "");
  EXPECT_EQ(whole->title, "");
  EXPECT_EQ(whole->app_name, "Agent");
  EXPECT_TRUE(whole->is_main);
  EXPECT_EQ(whole->visible, TriFlag::Unknown);
  ASSERT_TRUE(whole->process_instance);
}

TEST(TargetLookup, ARestartUnderTheSamePidIsNoLongerTheExpectedApplication) {
  auto processes = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  Fixture f(desktop_of({app("Notes", {1}, true)}), processes);
  const QueryApplications query = query_applications_of(f.adapter);
  auto expected = find_running_app(query, "Notes", soon());
  ASSERT_TRUE(expected) << expected.error().message;
  auto same = confirm_app_identity_before_mutation(query, *expected, soon());
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, *expected);

  processes->restart(expected->pid);
  auto changed = confirm_app_identity_before_mutation(query, *expected, soon());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(changed.error().message, "Application identity changed before mutation");
  EXPECT_EQ(changed.error().delivery, DispatchDisposition::NotDelivered);

  AppRecord stale = *expected;
  stale.process_instance = "";
  EXPECT_EQ(process_target_of(stale).error().message,
            "Application has no process-instance identity");
}

}  // namespace
}  // namespace tendril
