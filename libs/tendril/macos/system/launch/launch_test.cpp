#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tendril/macos/system/launch/automation_probe.hpp"
#include "tendril/macos/system/launch/launch_application.hpp"
#include "tendril/macos/system/launch/launch_completion.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

Deadline seconds(std::uint64_t s) { return deadline_after_ms(s * 1000).value(); }

LaunchOptions options(bool reuse, bool activates, std::uint64_t timeout_ms = 0) {
  LaunchOptions o;
  o.reuse_existing = reuse;
  o.activates = activates;
  o.timeout_ms = timeout_ms;
  return o;
}

json notes_window(std::uint32_t number) {
  return {{"number", number}, {"title", "Notes"}, {"bounds", {100, 80, 600, 400}}};
}

// A scene with the given running applications and applications that can be launched.
std::shared_ptr<dt::SimulatedDesktop> desk(json running, json launchable = json::array()) {
  return scene_of({{"applications", std::move(running)}, {"launchable", std::move(launchable)}});
}

std::string token_of(std::int32_t pid) {
  return process_instance_token(*dt::system_process_table(), pid).value().value();
}

TEST(LaunchValidation, IdentifiersAndOptionsAreCheckedBeforeAnythingIsAsked) {
  for (const char* id : {"Safari", "Visual Studio Code", "com.apple.Safari", "Safari!",
                         "Safari.app", "Caf\xC3\xA9"}) {
    EXPECT_TRUE(validate_launch_request(id, {})) << id;
  }
  for (std::string id :
       {"com.apple.Safari!", "../Safari", "a/b", "", "Safari\tX", "Safari\xC2\x85"}) {
    auto refused = validate_launch_request(id, {});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(*refused.error().details, (json{{"app_name", id}}));
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  }

  LaunchOptions big;
  big.arguments.assign(256, std::string(4096, 'a'));
  EXPECT_TRUE(validate_launch_request("Notes", big));
  big.environment["A"] = "";
  EXPECT_EQ(validate_launch_request("Notes", big).error().message,
            "Launch argument and environment data exceeds one MiB");

  // Refused with nothing asked of the workspace.
  Fixture f(desk(json::array(), {{{"name", "Calc"}}}));
  LaunchOptions many;
  many.arguments.assign(257, "x");
  auto refused = f.adapter.launch_application("Calc", many, seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Launch argument or environment entry count exceeds the supported limit");
  for (const char* cwd : {"/tmp", ""}) {
    LaunchOptions o;
    o.working_directory = cwd;
    auto no_cwd = f.adapter.launch_application("Calc", o, seconds(5));
    ASSERT_FALSE(no_cwd);
    EXPECT_EQ(no_cwd.error().code, ErrorCode::ActionNotSupported);
    EXPECT_EQ(no_cwd.error().message,
              "macOS Launch Services does not support an exact launch working directory");
  }
  EXPECT_EQ(f.desktop->opens(), 0);
  EXPECT_EQ(f.desktop->pid_of("Calc"), 0);
}

TEST(LaunchPaths, TheOneRunningInstanceIsAttachedOnlyWhenTheWorkspaceAnswersWithIt) {
  {
    Fixture f(desk({{{"name", "Notes"}, {"windows", {notes_window(7)}}}}));
    const pid_t notes = f.desktop->pid_of("Notes");
    auto attached = f.adapter.launch_application("Notes", options(true, false), seconds(5));
    ASSERT_TRUE(attached) << attached.error().message;
    EXPECT_EQ(attached->pid, notes);
    EXPECT_EQ(attached->process_instance, token_of(notes));
    ASSERT_TRUE(attached->window);
    EXPECT_EQ(attached->window->id, "w-7");
    EXPECT_EQ(attached->name, "Notes");
    EXPECT_EQ(f.desktop->opens(), 0);

    // Activating asks the workspace, which brings the same instance forward.
    auto activated = f.adapter.launch_application("Notes", options(true, true), seconds(5));
    ASSERT_TRUE(activated) << activated.error().message;
    EXPECT_EQ(activated->pid, notes);
    EXPECT_EQ(f.desktop->opens(), 1);

    // Asked for a fresh instance, the workspace hands back the running one.
    auto fresh = f.adapter.launch_application("Notes", options(false, true), seconds(5));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message,
              "NSWorkspace reused an existing application during an exact fresh launch");
    EXPECT_EQ(fresh.error().details->at("returned_pid"), notes);
    EXPECT_EQ(fresh.error().delivery, DispatchDisposition::DeliveredUnverified);
  }
  {
    // The workspace starts another instance instead of bringing the running one forward.
    Fixture f(desk({{{"name", "Notes"}}}, {{{"name", "Notes"}}}));
    const pid_t notes = f.desktop->pid_of("Notes");
    auto other = f.adapter.launch_application("Notes", options(true, true), seconds(5));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(other.error().message,
              "NSWorkspace returned a different application while attaching");
    EXPECT_EQ(other.error().details->at("expected_pid"), notes);
    EXPECT_NE(other.error().details->at("returned_pid"), notes);

    // A fresh launch beside the running instance is a new process.
    auto fresh = f.adapter.launch_application("Notes", options(false, true), seconds(5));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_NE(fresh->pid, notes);
    EXPECT_EQ(fresh->process_instance, token_of(fresh->pid));
    EXPECT_EQ(fresh->name, "Notes");
    EXPECT_FALSE(fresh->window);
  }
  {
    Fixture f(desk({{{"name", "Notes"}}, {{"name", "Notes"}, {"key", "second"}}}));
    auto both = f.adapter.launch_application("Notes", options(true, false), seconds(5));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code, ErrorCode::AmbiguousTarget);
    const json pids = both.error().details->at("candidate_pids");
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(both.error().cause,
              fmt::format("2 running instances match (pids [{}, {}]); this command selects a "
                          "process by name and has no pid or instance flag to disambiguate",
                          pids[0].get<int>(), pids[1].get<int>()));
    EXPECT_EQ(both.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_EQ(f.desktop->opens(), 0);
  }
}

TEST(LaunchPaths, ABundleInTheScenesFolderRunsItsOwnExecutable) {
  namespace fs = std::filesystem;
  pelto::test::TempDir dir;
  for (const char* app : {"Slack", "Notes"}) {
    const fs::path contents = dir / (std::string(app) + ".app") / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file("/bin/sleep", contents / "MacOS" / app);
    const char* framework =
        std::string(app) == "Slack" ? "Electron Framework.framework" : "Notes Kit.framework";
    fs::create_directories(contents / "Frameworks" / framework);
  }
  std::ofstream(dir / "scene.json") << json{{"launchable",
                                             {{{"name", "Slack"}, {"path", "Slack.app"}},
                                              {{"name", "Notes"}, {"path", "Notes.app"}}}}}
                                           .dump();
  Fixture f(dt::SimulatedDesktop::load(dir / "scene.json").value());
  for (const char* app : {"Slack", "Notes"}) {
    auto launched = f.adapter.launch_application(app, options(false, true), seconds(5));
    ASSERT_TRUE(launched) << launched.error().message;
    EXPECT_EQ(process_executable_path(*dt::system_process_table(), launched->pid),
              fs::canonical(dir / (std::string(app) + ".app/Contents/MacOS/" + app)).string());
    EXPECT_EQ(launched->renderer_activation_required, std::string(app) == "Slack") << app;
  }
}

TEST(LaunchCompletion, ACompletionThatComesLateIsHarmlessAndItsSlotIsFreedWhenReleased) {
  Fixture f(desk(json::array(), {{{"name", "Slow"}, {"completion", "late"}, {"delay_ms", 1500}},
                                 {{"name", "Lost"}, {"completion", "never"}}}));
  for (const char* app : {"Slow", "Lost"}) {
    auto timed_out = f.adapter.launch_application(app, options(false, true, 100), seconds(5));
    ASSERT_FALSE(timed_out) << app;
    EXPECT_EQ(timed_out.error().code, ErrorCode::Timeout);
    EXPECT_EQ(timed_out.error().delivery, DispatchDisposition::DeliveryUncertain);
    EXPECT_EQ(*timed_out.error().details, (json{{"kind", "ns_workspace_launch_completion"},
                                                {"callback_may_arrive_late", true}}));
  }
  EXPECT_TRUE(pelto::test::eventually([] { return outstanding_launch_completions() == 0; },
                                      std::chrono::seconds(20)));
}

TEST(LaunchCompletion, TheSeventeenthOutstandingLaunchIsTurnedAway) {
  // Sixteen launches wait for completions that come after four seconds.
  Fixture f(desk(json::array(), {{{"name", "Slow"}, {"completion", "late"}, {"delay_ms", 4000}}}));
  std::atomic<int> launched = 0;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.emplace_back([&] {
      auto r = f.adapter.launch_application("Slow", options(false, false, 20'000), seconds(30));
      if (r) ++launched;
      EXPECT_TRUE(r) << r.error().message;
    });
  }
  EXPECT_TRUE(pelto::test::eventually([] { return outstanding_launch_completions() == 16; },
                                      std::chrono::seconds(20)));
  auto refused = f.adapter.launch_application("Slow", options(false, false, 20'000), seconds(30));
  for (auto& t : waiting) t.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Too many macOS launch completions are still outstanding");
  EXPECT_EQ(refused.error().retry, RetryDisposition::Safe);
  EXPECT_EQ(*refused.error().details,
            (json{{"kind", "launch_completion_backpressure"}, {"limit", 16}, {"retryable", true}}));
  EXPECT_EQ(launched, 16);
  EXPECT_EQ(f.desktop->opens(), 16);
  EXPECT_TRUE(pelto::test::eventually([] { return outstanding_launch_completions() == 0; },
                                      std::chrono::seconds(20)));
}

TEST(LaunchCompletion, FailuresAndLaunchDatesAreReadFromTheCompletion) {
  Fixture f(desk(json::array(), {{{"name", "Damaged"}, {"error", "The application is damaged"}},
                                 {{"name", "Five"}, {"launch_date_offset_s", 5}},
                                 {{"name", "Later"}, {"launch_date_offset_s", 5.001}}}));
  struct Case {
    const char* app;
    ErrorCode code;
    const char* cause;
    DispatchDisposition delivery;
  } cases[] = {
      {"Missing", ErrorCode::AppNotFound, "Application bundle was not found",
       DispatchDisposition::NotDelivered},
      {"Damaged", ErrorCode::ActionFailed, "The application is damaged",
       DispatchDisposition::DeliveryUncertain},
  };
  for (const auto& c : cases) {
    auto failed = f.adapter.launch_application(c.app, options(false, true), seconds(5));
    ASSERT_FALSE(failed) << c.app;
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().message, "NSWorkspace failed to launch the requested application");
    EXPECT_EQ(failed.error().cause, c.cause);
    EXPECT_EQ(failed.error().delivery, c.delivery);
  }
  auto five = f.adapter.launch_application("Five", options(false, true), seconds(5));
  EXPECT_TRUE(five) << five.error().message;
  auto later = f.adapter.launch_application("Later", options(false, true), seconds(5));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "NSWorkspace and libproc returned different launch identities");
  EXPECT_EQ(later.error().delivery, DispatchDisposition::DeliveredUnverified);
}

// The first window is waited for on the test clock, which only the launch's sleeps move.
TEST(LaunchFirstWindow, TheWaitEndsWithTheWindowAtTheGraceOrAtTheDeadline) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  const json late_window = {{"windows", {notes_window(41)}}, {"windows_after_ms", 300}};
  json apps = json::array();
  for (const char* name : {"Once", "Shows", "Background", "Front"}) {
    json app = {{"name", name}, {"finished_after_ms", 300}};
    if (std::string(name) == "Once" || std::string(name) == "Shows") app.update(late_window);
    apps.push_back(app);
  }
  apps.push_back({{"name", "Two"},
                  {"windows", {notes_window(51), notes_window(52)}},
                  {"finished_after_ms", 0}});
  apps.push_back({{"name", "Dies"}, {"finished_after_ms", -1}, {"exits_after_ms", 100}});
  Fixture f(desk(json::array(), apps));

  struct Case {
    const char* app;
    bool activates;
    std::uint64_t timeout_ms;
    std::optional<std::string> window;
    // How long it took on the test clock: the wait looks again after 25 ms, growing by half
    // up to 250 ms, so it sees a change up to one such pause late.
    milliseconds from, to;
  } cases[] = {
      {"Once", true, 0, std::nullopt, milliseconds(0), milliseconds(24)},
      {"Shows", true, 2000, "w-41", milliseconds(300), milliseconds(300 + 250)},
      {"Background", false, 5000, std::nullopt, milliseconds(800), milliseconds(300 + 250 + 750)},
      {"Front", true, 2000, std::nullopt, milliseconds(2000), milliseconds(2000)},
      {"Two", false, 5000, std::nullopt, milliseconds(500), milliseconds(500 + 250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const auto start = clock.now();
    auto launched =
        f.adapter.launch_application(c.app, options(false, c.activates, c.timeout_ms), seconds(60));
    const auto took = std::chrono::duration_cast<milliseconds>(clock.now() - start);
    ASSERT_TRUE(launched) << launched.error().message;
    EXPECT_EQ(launched->pid, f.desktop->pid_of(c.app));
    EXPECT_EQ(launched->window ? std::optional(launched->window->id) : std::nullopt, c.window);
    EXPECT_EQ(launched->name, launched->window ? launched->window->app_name : c.app);
    EXPECT_GE(took, c.from);
    EXPECT_LE(took, c.to);
  }

  auto died = f.adapter.launch_application("Dies", options(false, true, 5000), seconds(60));
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message, "Launched application exited before it presented a window");
  EXPECT_EQ(died.error().suggestion,
            "Check the application's own launch requirements, then retry.");
  EXPECT_EQ(died.error().delivery, DispatchDisposition::DeliveredUnverified);
  EXPECT_EQ(died.error().details->at("complete"), false);
}

TEST(AutomationProbe, AsksAboutSystemEventsWithoutEverPrompting) {
  auto permissions = dt::simulated_permissions();
  const auto saved = permissions->script();
  const auto before = permissions->asked();
  for (std::int32_t status : {0, -1743, -1744, -600}) {
    auto script = saved;
    script.automation = status;
    permissions->set_script(script);
    EXPECT_EQ(probe_system_events_automation(), status);
  }
  auto script = saved;
  script.ae_create = -50;
  permissions->set_script(script);
  EXPECT_EQ(probe_system_events_automation(), -50);
  permissions->set_script(saved);

  const auto asked = permissions->asked();
  EXPECT_EQ(asked.automation_checks - before.automation_checks, 4);
  EXPECT_EQ(asked.automation_prompts, before.automation_prompts);
  EXPECT_EQ(asked.descriptors_live, before.descriptors_live);
  ASSERT_TRUE(asked.last_target);
  EXPECT_EQ(asked.last_target->descriptor_type, dt::kTypeApplicationBundleID);
  EXPECT_EQ(std::string(asked.last_target->data.begin(), asked.last_target->data.end()),
            "com.apple.systemevents");
}

}  // namespace
}  // namespace tendril::macos
