#include "tendril/macos/system/window/window_inventory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"
#include "tendril/macos/system/window/owned_surfaces.hpp"
#include "tendril/macos/system/window/windows.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

Instant soon(std::uint64_t ms = 5000) {
  return *checked_add(monotonic_now(), Duration::from_ms(ms));
}
Deadline deadline() { return deadline_after_ms(5000).value(); }

struct Desk {
  explicit Desk(std::shared_ptr<dt::SimulatedDesktop> d,
                std::shared_ptr<dt::ProcessTable> table = dt::system_process_table())
      : f(std::move(d), table), processes(std::move(table)), p{*f.desktop, *processes} {}
  Fixture f;
  std::shared_ptr<dt::ProcessTable> processes;
  Platform p;

  std::vector<std::string> ids(const WindowQuery& q) {
    auto windows = list_windows(p, q, deadline());
    EXPECT_TRUE(windows) << (windows ? "" : windows.error().message);
    std::vector<std::string> out;
    for (const auto& w : windows.value_or(std::vector<WindowRecord>{})) out.push_back(w.id);
    return out;
  }
  std::string token(std::string_view app) {
    return process_instance_token(*processes, f.desktop->pid_of(app)).value().value();
  }
  WindowRecord record(std::string id, std::string_view app) {
    WindowRecord r;
    r.id = std::move(id);
    r.pid = f.desktop->pid_of(app);
    r.app_name = std::string(app);
    r.process_instance = token(app);
    return r;
  }
};

std::string phase_of(const AdapterError& e) {
  return e.details ? e.details->value("phase", "") : "";
}

TEST(GlobalInventory, ListsEveryWindowFrontToBackWithTheOneFocusedWindow) {
  Desk d(scene("two_apps.json"));
  auto all = list_windows(d.p, {}, deadline());
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(d.f.desktop->window_server_calls("copy"), 2);  // one pass, two agreeing captures
  ASSERT_EQ(all->size(), 3u);
  const WindowRecord& inbox = all->at(0);
  EXPECT_EQ(inbox.id, "w-9");
  EXPECT_TRUE(inbox.is_focused);
  EXPECT_TRUE(inbox.is_main);
  EXPECT_TRUE(inbox.has_ax_window);
  EXPECT_EQ(inbox.minimized, TriFlag::Unknown);
  EXPECT_EQ(inbox.process_instance, d.token("Mail"));
  EXPECT_EQ(inbox.bounds, (Rect{200, 120, 700, 500}));
  EXPECT_EQ(all->at(1).id, "w-10");
  EXPECT_FALSE(all->at(1).is_focused);
  EXPECT_FALSE(all->at(1).is_main);
  EXPECT_EQ(all->at(2).id, "w-7");

  EXPECT_EQ(d.ids({"Mail", true}), (std::vector<std::string>{"w-9"}));
  EXPECT_EQ(d.ids({"Mail", false}), (std::vector<std::string>{"w-9", "w-10"}));
  d.f.desktop->set_frontmost(std::nullopt);
  EXPECT_TRUE(d.ids({"Mail", true}).empty());
  EXPECT_TRUE(d.ids({std::nullopt, true}).empty());

  auto none = list_windows(d.p, {"Nope", false}, deadline());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::AppNotFound);
  EXPECT_EQ(none.error().message, "No running application matches 'Nope'");
  EXPECT_EQ(none.error().delivery, DispatchDisposition::NotDelivered);

  Desk skipped(scene_with("two_apps.json", json::parse(R"({"applications": [
      {"name": "Blank", "localized_name": " ", "executable_url": null}]})")));
  auto unknown = window_inventory_pass(skipped.p, {"Nope", false}, soon());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "AppKit application inventory skipped records");
  // The loop takes it for a workspace still settling, and names the skipped records at the end.
  auto listed = list_windows(skipped.p, {"Nope", false}, deadline_after_ms(200).value());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, ErrorCode::Timeout);
  EXPECT_EQ(listed.error().details->at("skipped"), unknown.error().details->at("skipped"));
}

TEST(GlobalInventory, AWindowOffScreenIsListedForItsApplicationOnlyWhenKnownMinimized) {
  // Notes' window is minimized; Mail's draft is off screen without saying so.
  Desk d(scene_with("two_apps.json", json::parse(R"({"applications": [
      {"name": "Notes", "windows": [{"number": 7, "title": "Untitled", "on_screen": false,
                                     "bounds": [100, 80, 600, 400]}]},
      {"name": "Mail", "frontmost": true, "windows": [
        {"number": 9, "title": "Inbox", "bounds": [200, 120, 700, 500]},
        {"number": 10, "title": "Draft", "bounds": [240, 160, 500, 300]}]}]})")));
  d.f.desktop->script_window_server(
      {{"copy", {{{"windows", {{"10", {{"kCGWindowIsOnscreen", false}}}}}, {"times", 100}}}}});
  auto notes = list_windows(d.p, {"Notes", false}, deadline());
  ASSERT_TRUE(notes && notes->size() == 1) << (notes ? "" : notes.error().message);
  EXPECT_EQ(notes->front().minimized, TriFlag::True);
  EXPECT_EQ(notes->front().visible, TriFlag::False);
  EXPECT_EQ(d.ids({"Mail", false}), (std::vector<std::string>{"w-9"}));
  auto all = list_windows(d.p, {}, deadline());
  ASSERT_TRUE(all && all->size() == 3);
  for (const auto& w : *all) EXPECT_EQ(w.minimized, TriFlag::Unknown) << w.id;
}

TEST(GlobalInventory, AnApplicationStartedBetweenTheSnapshotsMakesThePassChurn) {
  Desk d(scene_with("two_apps.json", json::parse(R"({"launchable": [{"name": "Late"}],
      "window_server": {"copy": [{"launch": "Late"}]}})")));
  auto churned = window_inventory_pass(d.p, {}, soon());
  ASSERT_FALSE(churned);
  EXPECT_EQ(churned.error().code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(churned.error().retry, RetryDisposition::Safe);
  EXPECT_EQ(churned.error().message, "Window owner identity changed during global inventory");
  EXPECT_EQ(phase_of(churned.error()), "appkit_snapshot_changed");
  EXPECT_TRUE(churned.error().details->at("pid").is_null());
  EXPECT_GT(d.f.desktop->pid_of("Late"), 0);
  // The loop retries, and the next pass holds still.
  EXPECT_EQ(d.ids({}), (std::vector<std::string>{"w-9", "w-10", "w-7"}));
}

TEST(GlobalInventory, AnOwnerLaunchedMoreThanFiveSecondsFromItsStartIsAnotherGeneration) {
  for (const double offset : {4.999, 5.001}) {
    Desk d(scene("two_apps.json"));
    const auto [seconds, micros] = parse_token_parts(d.token("Notes"));
    d.f.desktop->set_launch_date("Notes", static_cast<double>(seconds) + micros / 1e6 + offset);
    auto pass = window_inventory_pass(d.p, {}, soon());
    if (offset < 5) {
      EXPECT_TRUE(pass) << pass.error().message;
      continue;
    }
    ASSERT_FALSE(pass);
    EXPECT_EQ(phase_of(pass.error()), "process_generation_changed");
    EXPECT_EQ(pass.error().details->at("pid"), d.f.desktop->pid_of("Notes"));
    // It never settles: the loop ends as unstable, naming what it last saw.
    auto listed = list_windows(d.p, {}, deadline_after_ms(200).value());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, ErrorCode::Timeout);
    EXPECT_EQ(listed.error().details->at("kind"), "global_window_inventory_unstable");
    EXPECT_EQ(listed.error().details->at("last_kind"), "global_window_owner_churn");
    EXPECT_EQ(listed.error().details->at("last_code"), "APP_UNRESPONSIVE");
  }
}

TEST(ExactWindowIds, AnIdIsReadBackFromTheWindowServerAndHeldToItsOwner) {
  auto faulty = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  Desk d(scene("two_apps.json"), faulty);
  auto resolved = resolve_window_id(d.p, d.record("w-7", "Notes"), soon());
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->number, 7);
  EXPECT_EQ(resolved->entry.title, "Untitled");

  const auto error_of = [&](const WindowRecord& r) {
    auto got = resolve_window_id(d.p, r, soon());
    return got ? AdapterError{} : got.error();
  };
  WindowRecord zero = d.record("w-0", "Notes");
  EXPECT_EQ(error_of(zero).code, ErrorCode::InvalidArgs);
  EXPECT_EQ(error_of(zero).message, "Invalid window id: 'w-0'");
  EXPECT_EQ(d.f.desktop->window_server_calls("describe"), 1);  // the one that resolved

  const AdapterError wide = error_of(d.record("w-4294967296", "Notes"));
  EXPECT_EQ(wide.message, "Window ID is outside the CoreGraphics range");
  EXPECT_EQ(wide.code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(wide.details->at("kind"), "exact_window_inventory_source");
  EXPECT_EQ(wide.details->at("window_id"), "w-4294967296");

  WindowRecord other = d.record("w-7", "Mail");
  other.app_name.clear();
  EXPECT_EQ(error_of(other).message, "Window 'w-7' identity mismatch");
  EXPECT_EQ(error_of(other).code, ErrorCode::WindowNotFound);

  d.f.desktop->script_window_server({{"describe", {{{"duplicate", {7}}}}}});
  EXPECT_EQ(error_of(d.record("w-7", "Notes")).message,
            "CoreGraphics returned multiple records for one exact window ID");

  const WindowRecord saved = d.record("w-7", "Notes");
  faulty->restart(saved.pid);
  EXPECT_EQ(error_of(saved).message, "Window 'w-7' identity mismatch");

  ASSERT_TRUE(d.f.desktop->terminate(d.f.desktop->pid_of("Notes")));
  EXPECT_EQ(error_of(saved).message, "Window 'w-7' not found");
}

TEST(ExactWindowIds, TheLiveWindowIsFocusedOnlyWhenItsFocusedWindowBridges) {
  for (const bool numbers : {true, false}) {
    Desk d(numbers ? scene("two_apps.json")
                   : scene_with("two_apps.json",
                                json::parse(R"({"faults": {"window_numbers": false}})")));
    const std::int32_t mail = d.f.desktop->pid_of("Mail");
    for (const char* id : {"w-9", "w-10"}) {
      auto live =
          d.f.adapter.resolve_window_element(HeadedTarget{id, mail, d.token("Mail")}, deadline());
      ASSERT_TRUE(live) << live.error().message;
      EXPECT_EQ(live->id, id);
      EXPECT_EQ(live->is_focused, numbers && std::string_view(id) == "w-9") << id;
      EXPECT_EQ(live->visible, TriFlag::True);
      EXPECT_EQ(live->process_instance, d.token("Mail"));
    }
    // The bridge was looked up once for this desktop, found or not.
    const int looked_up = d.f.desktop->symbol_lookups();
    ASSERT_TRUE(
        d.f.adapter.resolve_window_element(HeadedTarget{"w-9", mail, d.token("Mail")}, deadline()));
    EXPECT_EQ(d.f.desktop->symbol_lookups(), looked_up);
    auto zero =
        d.f.adapter.resolve_window_element(HeadedTarget{"w-0", mail, d.token("Mail")}, deadline());
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().code, ErrorCode::InvalidArgs);
  }
}

TEST(ExactWindowIds, AFocusedSheetStandsForTheWindowThatOwnsIt) {
  Desk d(scene_of(json::parse(R"({"applications": [{"name": "Mail", "frontmost": true,
      "focused_window": "save",
      "windows": [{"number": 9, "title": "Inbox", "bounds": [0, 0, 400, 300],
                   "tree": {"children": [{"key": "save", "role": "AXSheet", "title": "Save"}]}},
                  {"number": 10, "title": "Draft", "bounds": [0, 0, 400, 300]}]}]})")));
  dt::Accessibility& ax = d.p.desktop;
  auto reading =
      read_frontmost_focused_window(ax, ax.create_application(d.f.desktop->pid_of("Mail")), soon());
  ASSERT_TRUE(reading && *reading) << (reading ? "none" : reading.error().message);
  EXPECT_EQ((*reading)->title, "Inbox");
  EXPECT_EQ((*reading)->window_number, 9);
  EXPECT_EQ(d.ids({"Mail", true}), (std::vector<std::string>{"w-9"}));
}

TEST(WindowOwnedSurfaces, ABridgeFailureIsReturnedUnlessAVerifiedTitleDecides) {
  const json off = json::parse(R"({"faults": {"window_numbers": false}})");
  Desk unique(scene_with("two_apps.json", off));
  auto inbox = resolve_window_by_title(unique.p, unique.record("w-9", "Mail"), soon());
  ASSERT_TRUE(inbox) << inbox.error().message;
  dt::AxValue title;
  ASSERT_EQ(unique.p.desktop.copy_attribute_value(*inbox, "AXTitle", title), 0);
  EXPECT_EQ(title, dt::AxValue{dt::to_utf16("Inbox")});

  Desk shared(scene_with("two_windows_same_title.json", off));
  auto report = resolve_window_by_title(shared.p, shared.record("w-12", "Reports"), soon());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().details->at("kind"), "verified_window_title_ambiguous");

  json untitled = json::parse(R"({"applications": [{"name": "Blank", "frontmost": true,
      "windows": [{"number": 5, "bounds": [0, 0, 100, 100]}]}]})");
  untitled.merge_patch(off);
  Desk blank(scene_of(untitled));
  auto nameless = resolve_window_by_title(blank.p, blank.record("w-5", "Blank"), soon());
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(is_window_bridge_unavailable(nameless.error())) << nameless.error().message;
  EXPECT_EQ(nameless.error().code, ErrorCode::ActionNotSupported);
}

TEST(WindowOwnedSurfaces, AFailedChildrenReadIsReturnedAndOtherKindsAreNotWindowOwned) {
  Desk d(scene_with("two_windows_same_title.json", json::parse(R"({"scripts": [
      {"element": "first", "call": "count", "name": "AXChildren",
       "steps": [{"error": -25204, "times": 3}]},
      {"element": "first", "call": "range", "name": "AXChildren",
       "steps": [{"error": -25204, "times": 3}]}]})")));
  dt::Accessibility& ax = d.p.desktop;
  const dt::AxRef window = d.f.desktop->element("first");
  auto failed = find_window_owned_surface(ax, window, SurfaceKind::Sheet, soon());
  ASSERT_FALSE(failed);
  auto none = find_window_owned_surface(ax, window, SurfaceKind::Sheet, soon());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  auto desktop = find_window_owned_surface(ax, window, SurfaceKind::Desktop, soon());
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().code, ErrorCode::PlatformNotSupported);
}

TEST(LaunchedWindow, TheOneWindowOfTheLaunchedInstance) {
  Desk d(scene("two_apps.json"));
  const std::int32_t notes = d.f.desktop->pid_of("Notes");
  auto window = launched_app_window(d.p, notes, d.token("Notes"), deadline());
  ASSERT_TRUE(window && *window) << (window ? "none" : window.error().message);
  EXPECT_EQ((*window)->id, "w-7");
  auto other = launched_app_window(d.p, notes, "macos-proc-v1:1:2", deadline());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "Application process instance changed while waiting for its window");
  EXPECT_EQ(other.error().details->at("pid"), notes);

  // Mail is not in front: two visible windows and neither focused.
  d.f.desktop->set_frontmost(notes);
  const std::int32_t mail = d.f.desktop->pid_of("Mail");
  auto two = launched_app_window(d.p, mail, d.token("Mail"), deadline());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, ErrorCode::AmbiguousTarget);
  EXPECT_EQ(two.error().details->at("candidate_window_ids"), json::array({"w-9", "w-10"}));
  EXPECT_EQ(two.error().details->at("candidate_count"), 2);

  const LaunchedApplication launched = launch_window_result(
      d.p, std::move(*window), "Notes", d.token("Notes"), static_cast<std::uint32_t>(notes));
  EXPECT_EQ(launched.pid, notes);
  EXPECT_FALSE(launched.renderer_activation_required);
}

// A child running as a bundle's main executable, in folders laid out as given.
TEST(RendererCheck, AnElectronOrChromiumEmbeddedBundleNeedsActivation) {
  struct Case {
    const char* executable;
    const char* framework;
    bool renderer;
  } cases[] = {
      {"Slack.app/Contents/MacOS/Slack", "Electron Framework.framework", true},
      {"Spotify.app/Contents/MacOS/Spotify", "Chromium Embedded Framework.framework", true},
      {"Notes.app/Contents/MacOS/Notes", "Notes Framework.framework", false},
      {"Slack.app/Contents/Bin/Slack", "Electron Framework.framework", false},
      {"Slack/Contents/MacOS/Slack", "Electron Framework.framework", false},
  };
  for (const auto& c : cases) {
    pelto::test::TempDir dir;
    const std::filesystem::path exe = dir / c.executable;
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::create_directories(exe.parent_path().parent_path() / "Frameworks" /
                                        c.framework);
    const pid_t child = dt::spawn_child(0, exe.string());
    ASSERT_GT(child, 0);
    auto table = dt::system_process_table();
    // Until the child has executed the bundle's program it still runs as this one.
    const std::string path = std::filesystem::canonical(exe).string();
    EXPECT_TRUE(pelto::test::eventually(
        [&] { return process_executable_path(*table, child) == path; }, std::chrono::seconds(20)))
        << c.executable;
    EXPECT_EQ(detect_chromium_renderer(*table, child), c.renderer) << c.executable;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_FALSE(detect_chromium_renderer(*dt::system_process_table(), 0x7ffffff0));
}

}  // namespace
}  // namespace tendril::macos
