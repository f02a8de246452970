#include "tendril/macos/system/app/close_application.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scenes/scene_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

Deadline ms(std::uint64_t n) { return deadline_after_ms(n).value(); }

std::string token_of(std::int32_t pid) {
  return process_instance_token(*dt::system_process_table(), pid).value().value();
}

CloseTarget target_of(dt::SimulatedDesktop& d, const std::string& app) {
  const pid_t pid = d.pid_of(app);
  return CloseTarget{app, std::nullopt, token_of(pid), static_cast<std::uint32_t>(pid)};
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SessionCritical, NamesAndTheirDotSeparatedPiecesAreProtected) {
  for (const char* name : {"loginwindow", "WindowServer", "com.apple.dock", "com.apple.finder",
                           "launchd", "Finder", "DOCK"})
    EXPECT_TRUE(is_session_critical_process(name)) << name;
  for (const char* name : {"Docker", "Finder Sync", "dockutil", "", "com.example.docks"})
    EXPECT_FALSE(is_session_critical_process(name)) << name;
}

TEST(CloseApplication, ProtectedProcessesAreRefusedBeforeAnythingIsSent) {
  Fixture f(scene_of({{"applications", {{{"name", "Files"}, {"bundle_id", "com.apple.finder"}}}}}));
  CloseTarget files = target_of(*f.desktop, "Files");
  files.bundle_id = "com.apple.finder";
  auto refused = f.adapter.close_application(files, false, ms(5000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "'com.apple.finder' is a protected system process and cannot be closed");
  EXPECT_EQ(refused.error().suggestion,
            "Target a regular application; session-critical processes are never closed.");

  // A harmless name with the pid and token of a process whose executable is the Dock's.
  pelto::test::TempDir dir;
  const std::filesystem::path dock = dir / "Dock";
  std::filesystem::copy_file("/bin/sleep", dock);
  const pid_t child = dt::spawn_child(0, dock.string());
  ASSERT_GT(child, 0);
  auto table = dt::system_process_table();
  ASSERT_TRUE(pelto::test::eventually(
      [&] { return process_executable_path(*table, child) == std::filesystem::canonical(dock); },
      std::chrono::seconds(20)));
  auto foo = f.adapter.close_application(
      {"Foo", std::nullopt, token_of(child), static_cast<std::uint32_t>(child)}, true, ms(5000));
  ASSERT_FALSE(foo);
  EXPECT_EQ(foo.error().message, "'Dock' is a protected system process and cannot be closed");
  EXPECT_TRUE(alive(child));
  auto init =
      f.adapter.close_application({"Foo", std::nullopt, "macos-proc-v1:1:0", 1}, true, ms(5000));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().code, ErrorCode::InvalidArgs);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  CloseTarget tokenless = target_of(*f.desktop, "Files");
  tokenless.process_instance.reset();
  EXPECT_EQ(f.adapter.close_application(tokenless, false, ms(5000)).error().message,
            "Exact close requires a process instance token");
}

TEST(CloseApplication, TheInstanceIsReportedGoneOnlyOnceItExited) {
  Fixture f(scene_of({{"applications", {{{"name", "Notes"}}}},
                      {"launchable", {{{"name", "Editor"}, {"ignores_sigterm", true}}}}}));
  const CloseTarget notes = target_of(*f.desktop, "Notes");
  auto closed = f.adapter.close_application(notes, false, ms(5000));
  ASSERT_TRUE(closed) << closed.error().message;
  const json report = serialize_operation_report(*closed);
  EXPECT_EQ(report.at("action"), "close-app");
  EXPECT_EQ(closed->disposition, DispatchDisposition::DeliveredVerified);
  ASSERT_EQ(closed->steps.size(), 2u);
  EXPECT_EQ(closed->steps[0].label, "terminate_request");
  EXPECT_EQ(closed->steps[1].label, "process_exit");
  EXPECT_EQ(closed->details->at("evidence"), "process_instance_exited");
  ASSERT_TRUE(closed->target);
  EXPECT_EQ(std::get<AppTarget>(*closed->target).process.instance, notes.process_instance);
  EXPECT_FALSE(alive(static_cast<pid_t>(notes.pid)));

  // An application that asks the user first stays open through a plain request.
  auto editor = f.adapter.launch_application("Editor", {}, ms(5000));
  ASSERT_TRUE(editor) << editor.error().message;
  const CloseTarget target = target_of(*f.desktop, "Editor");
  auto waited = f.adapter.close_application(target, false, ms(300));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, ErrorCode::Timeout);
  EXPECT_EQ(waited.error().delivery, DispatchDisposition::DeliveredUnverified);
  const json& details = *waited.error().details;
  EXPECT_EQ(details.at("app"), "Editor");
  EXPECT_EQ(details.at("pid"), target.pid);
  EXPECT_EQ(details.at("force"), false);
  EXPECT_EQ(details.at("target").at("name"), "Editor");
  EXPECT_EQ(details.at("steps").at(0).at("label"), "terminate_request");
  EXPECT_TRUE(alive(static_cast<pid_t>(target.pid)));
  auto forced = f.adapter.close_application(target, true, ms(5000));
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_FALSE(alive(static_cast<pid_t>(target.pid)));
}

TEST(CloseApplication, EveryRefusalOfTheWorkspaceHasItsOwnError) {
  Fixture f(
      scene_of({{"applications",
                 {{{"name", "Stubborn"}, {"refuses_terminate", true}}, {{"name", "Moved"}}}}}));
  // A process the workspace does not know.
  const pid_t stray = dt::spawn_child(0, {});
  ASSERT_GT(stray, 0);
  const CloseTarget unknown{"Stray", std::nullopt, token_of(stray),
                            static_cast<std::uint32_t>(stray)};
  // The workspace's launch date names another start than the kernel's.
  CloseTarget moved = target_of(*f.desktop, "Moved");
  const auto start = parse_token_parts(*moved.process_instance);
  f.desktop->set_launch_date("Moved", static_cast<double>(start.first) + 10);

  struct Case {
    CloseTarget target;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {unknown, ErrorCode::AppUnresponsive,
       "NSRunningApplication could not resolve the verified process instance"},
      {target_of(*f.desktop, "Stubborn"), ErrorCode::ActionFailed,
       "The native termination API did not accept the request for 'Stubborn'"},
      {moved, ErrorCode::StaleRef,
       "NSRunningApplication changed identity before termination delivery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto failed = f.adapter.close_application(c.target, false, ms(5000));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_EQ(failed.error().details->at("target").at("process").at("pid"), c.target.pid);
    EXPECT_TRUE(alive(static_cast<pid_t>(c.target.pid)));
  }
  ::kill(stray, SIGKILL);
  ::waitpid(stray, nullptr, 0);

  // A pid that now names another process fails at its resolution, with nothing sent.
  auto table = std::make_shared<dt::FaultyProcessTable>(dt::system_process_table());
  MacosAdapter reused(f.desktop, table);
  const CloseTarget stubborn = target_of(*f.desktop, "Moved");
  table->restart(static_cast<std::int32_t>(stubborn.pid));
  auto stale = reused.close_application(stubborn, true, ms(5000));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Target process instance is no longer running");
  EXPECT_TRUE(alive(static_cast<pid_t>(stubborn.pid)));
  EXPECT_EQ(f.desktop->pid_of("Moved"), static_cast<pid_t>(stubborn.pid));
}

}  // namespace
}  // namespace tendril::macos
