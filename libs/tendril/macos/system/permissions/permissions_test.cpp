#include "platform/desktop/faces/permissions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/simulated/permission_roles.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tendril/macos/system/permissions/permission_guide.hpp"
#include "tendril/macos/system/permissions/permission_helper.hpp"
#include "tendril/macos/system/permissions/permission_status.hpp"
#include "tendril/macos/system/permissions/provider_script.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Script = dt::SimulatedPermissions::Script;

Deadline seconds(std::uint64_t s) { return deadline_after_ms(s * 1000).value(); }

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process's permissions kept in a store of their own, which the helper and the guide this
// test program starts read and change too (they find it beside the scene the variable names).
struct Store {
  Store()
      : scene("PELTO_DESKTOP_SCENE", (dir / "scene.json").string()),
        permissions(dt::simulated_permissions()),
        previous(permissions->store_folder()),
        saved(permissions->script()) {
    permissions->use_store(dir.path());
  }
  ~Store() {
    // A guide still waiting leaves now.
    std::ofstream(dir / dt::kPermissionGuideLeave) << "";
    permissions->use_store(previous);
    permissions->set_script(saved);
  }
  void script(const std::function<void(Script&)>& change) {
    Script s = permissions->script();
    change(s);
    permissions->set_script(s);
  }
  pelto::test::TempDir dir;
  pelto::test::ScopedEnv scene;
  std::shared_ptr<dt::SimulatedPermissions> permissions;
  std::optional<fs::path> previous;
  Script saved;
  dt::ProcessTable& processes = *dt::system_process_table();
};

Platform platform_of(Store& s) {
  static auto desktop = dt::SimulatedDesktop::parse("{}").value();
  return Platform{*desktop, s.processes};
}

TEST(PermissionStatus, ReadsEachPermissionWithoutAPrompt) {
  Store store;
  struct Case {
    bool accessibility, screen;
    std::int32_t automation;
    PermissionStateKind a, s, m;
  } cases[] = {
      {true, true, 0, PermissionStateKind::Granted, PermissionStateKind::Granted,
       PermissionStateKind::Granted},
      {false, true, -1743, PermissionStateKind::Denied, PermissionStateKind::Granted,
       PermissionStateKind::Denied},
      {true, false, -1744, PermissionStateKind::Granted, PermissionStateKind::Denied,
       PermissionStateKind::Undetermined},
      {true, true, -600, PermissionStateKind::Granted, PermissionStateKind::Granted,
       PermissionStateKind::Undetermined},
  };
  const auto before = store.permissions->asked();
  for (const auto& c : cases) {
    store.script([&](Script& s) {
      s.accessibility = c.accessibility;
      s.screen_preflight = c.screen;
      s.automation = c.automation;
    });
    auto status = read_permission_status(seconds(5));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->accessibility.kind, c.a);
    EXPECT_EQ(status->screen_recording.kind, c.s);
    EXPECT_EQ(status->automation.kind, c.m) << c.automation;
  }
  store.script([](Script& s) { s.accessibility = false; });
  EXPECT_EQ(read_permission_status(seconds(5))->accessibility.guide, kAccessibilityGuide);
  EXPECT_TRUE(kAccessibilityGuide.starts_with(
      "Run tendril permissions --guide. It opens System Settings > Privacy & Security > "
      "Accessibility (Device Control and Data Access on macOS 27 and later)"));
  EXPECT_EQ(store.permissions->asked().accessibility_prompts, before.accessibility_prompts);
  EXPECT_EQ(store.permissions->asked().automation_prompts, before.automation_prompts);
}

TEST(PermissionRequest, TheHelperPromptsForEachInTurnAndTheStatusIsReadAfresh) {
  Store store;
  store.script([](Script& s) {
    s = Script{};
    s.grant_on_request = true;
  });
  auto status = request_permission(platform_of(store), seconds(30));
  ASSERT_TRUE(status) << status.error().message << " " << status.error().cause.value_or("");
  EXPECT_EQ(status->accessibility.kind, PermissionStateKind::Granted);
  EXPECT_EQ(status->screen_recording.kind, PermissionStateKind::Granted);
  EXPECT_EQ(status->automation.kind, PermissionStateKind::Granted);

  std::istringstream log(slurp(store.dir / dt::kPermissionHelperLog));
  std::vector<json> runs;
  for (std::string line; std::getline(log, line);) runs.push_back(json::parse(line));
  ASSERT_EQ(runs.size(), 3u);
  const std::string self = std::to_string(::getpid());
  const std::string instance = process_instance_token(store.processes, ::getpid()).value().value();
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const json& run = runs[i];
    EXPECT_EQ(run.at("TENDRIL_PERMISSION_HELPER"), "v1");
    EXPECT_EQ(run.at("TENDRIL_PERMISSION_OPERATION"), kPermissionOperations[i]);
    const std::string token = run.at("TENDRIL_PERMISSION_TOKEN");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(token);
    EXPECT_EQ(run.at("TENDRIL_PERMISSION_PARENT_PID"), self);
    EXPECT_EQ(run.at("TENDRIL_PERMISSION_PARENT_INSTANCE"), instance);
    EXPECT_EQ(run.at("TENDRIL_PERMISSION_EXECUTABLE"), fs::canonical("/proc/self/exe").string());
  }
  EXPECT_EQ(tokens.size(), 3u);
}

TEST(PermissionRequest, AnythingButTheExactReplyIsRefused) {
  Store store;
  struct Case {
    const char* fault;
    const char* reason;
  } cases[] = {
      {"wrong_operation", "response identity did not match the request"},
      {"version_2", "response identity did not match the request"},
      {"other_token", "response identity did not match the request"},
      {"fifth_member", "response had an invalid field set"},
      {"two_values", "response was not exactly one JSON value"},
      {"oversized", "response exceeded the protocol size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    store.script([&](Script& s) { s.helper_reply = c.fault; });
    auto refused = run_permission_helper(platform_of(store), "accessibility", seconds(30));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::AppUnresponsive);
    EXPECT_EQ(refused.error().message,
              "macOS permission prompt helper returned an invalid response");
    EXPECT_EQ(refused.error().cause, c.reason);
  }
  store.script([](Script& s) {
    s.helper_reply = "reject";
    s.helper_reason = "the parent is not who it says";
  });
  auto rejected = request_permission(platform_of(store), seconds(30));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "macOS permission prompt helper rejected its invocation");
  EXPECT_EQ(rejected.error().cause, "the parent is not who it says");
  EXPECT_EQ(rejected.error().details->at("exit_code"), 3);
  EXPECT_EQ(rejected.error().details->at("kind"), "permission_prompt_helper");

  EXPECT_EQ(parse_permission_helper_response(
                R"({"version": 1, "token": "t", "operation": "automation", "granted": "yes"})", "t",
                "automation")
                .error()
                .cause,
            "response omitted the diagnostic grant state");
  EXPECT_EQ(parse_permission_helper_response(
                R"( {"version": 1, "token": "t", "operation": "automation", "granted": false} )",
                "t", "automation"),
            false);
}

bool zombie_or_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return static_cast<bool>(stat);
}

TEST(PermissionGuide, OneGuideRunsAtATimeHoldingItsPrivateLock) {
  Store store;
  const Platform p = platform_of(store);
  const fs::path runtime = store.dir / "runtime";
  const fs::path lock = runtime / kPermissionGuideLockName;
  store.script([](Script& s) {
    s.accessibility = true;
    s.screen_preflight = true;
    s.automation = -1743;
  });
  EXPECT_EQ(open_permission_guide_in(p, runtime), PermissionGuideOutcome::NotNeeded);
  struct stat st{};
  EXPECT_NE(::stat(lock.c_str(), &st), 0);

  store.script([](Script& s) { s.screen_preflight = false; });
  ASSERT_EQ(open_permission_guide_in(p, runtime), PermissionGuideOutcome::Started);
  const fs::path record = store.dir / dt::kPermissionGuideRecord;
  ASSERT_TRUE(pelto::test::eventually([&] { return fs::exists(record); }));
  const json guide = json::parse(slurp(record));
  EXPECT_EQ(guide.at("TENDRIL_PERMISSION_GUIDE"), "2");
  EXPECT_EQ(guide.at("lock_held"), true);
  EXPECT_EQ(guide.at("TENDRIL_PERMISSION_GUIDE_HOST"), fs::canonical("/proc/self/exe").string());
  const pid_t pid = guide.at("pid");
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(open_permission_guide_in(p, runtime), PermissionGuideOutcome::AlreadyRunning);

  // Told to leave, it goes, and nothing is left of it.
  std::ofstream(store.dir / dt::kPermissionGuideLeave) << "";
  EXPECT_TRUE(
      pelto::test::eventually([&] { return !zombie_or_running(pid); }, std::chrono::seconds(20)));
  fs::remove(store.dir / dt::kPermissionGuideLeave);

  // Another program holding the lock counts as a running guide. flock runs the holder in its
  // own place (no child of its own, which would keep the lock and the test's output open past
  // the kill), in a process group that ends with it.
  {
    pelto::test::Holder holder;
    pelto::test::start_holder(
        holder, {"/usr/bin/flock", "--no-fork", lock.string(), "-c", "echo ready; exec sleep 30"});
    EXPECT_EQ(open_permission_guide_in(p, runtime), PermissionGuideOutcome::AlreadyRunning);
  }
  // Nothing of it holds the lock any longer.
  EXPECT_EQ(pelto::test::run_command("flock -n '" + lock.string() + "' true").status, 0);

  // A link planted where the lock goes is refused, never followed.
  const fs::path planted = store.dir / "planted";
  const fs::path elsewhere = store.dir / "elsewhere";
  fs::create_directory(planted, runtime);
  fs::permissions(planted, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(elsewhere, planted / kPermissionGuideLockName);
  auto refused = open_permission_guide_in(p, planted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not open the permission guide lock");
  EXPECT_FALSE(fs::exists(elsewhere));
}

ProviderScriptRequest script_request(const fs::path& dir, const std::string& body,
                                     std::uint64_t timeout_ms = 10'000) {
  const fs::path script = dir / "provider.sh";
  std::ofstream(script) << body;
  ProviderScriptRequest request;
  request.script_path = script.string();
  request.working_directory = dir.string();
  request.timeout = Duration::from_ms(timeout_ms);
  return request;
}

TEST(ProviderScript, RunsUnderShInAClearedEnvironmentAndReportsItsEnd) {
  pelto::test::TempDir dir;
  pelto::test::ScopedEnv secret("PROVIDER_TEST_SECRET", "kept here");

  auto env = script_request(dir.path(), "cat; tr '\\0' '\\n' < /proc/$$/environ\n");
  env.arguments = {"one"};
  env.environment = {{"PROVIDER", "notes"}};
  auto out = run_provider_script(env);
  ASSERT_TRUE(out) << out.error().message;
  std::set<std::string> names;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  std::set<std::string> expected{"PROVIDER"};
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (std::getenv(name)) expected.insert(name);
  }
  EXPECT_EQ(names, expected);  // and standard input was at its end at once
  EXPECT_EQ(out->exit_code, 0);

  auto killed = run_provider_script(script_request(dir.path(), "echo bye >&2; kill -9 $$\n"));
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->exit_code, 137);
  EXPECT_EQ(killed->stderr_text, "bye\n");

  auto slow = run_provider_script(script_request(dir.path(), "sleep 30\n", 200));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, ErrorCode::Timeout);
  EXPECT_EQ(slow.error().message, "The provider script did not finish in time.");
  EXPECT_EQ(slow.error().suggestion, "Run `tendril sandbox status` to check the sandbox.");

  auto loud = run_provider_script(script_request(dir.path(), "head -c 9437184 /dev/zero\n"));
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().code, ErrorCode::ActionFailed);
  EXPECT_EQ(loud.error().message, "The provider script printed more output than tendril reads.");

  auto nowhere = script_request(dir.path(), "echo hi\n");
  nowhere.working_directory = (dir / "missing").string();
  auto unrun = run_provider_script(nowhere);
  ASSERT_FALSE(unrun);
  EXPECT_EQ(unrun.error().message, "The provider script could not be run.");
  EXPECT_NE(unrun.error().cause.value_or("").find("No such file or directory"), std::string::npos)
      << unrun.error().cause.value_or("");
  EXPECT_EQ(unrun.error().suggestion, "Check that the script at " + nowhere.script_path +
                                          " is readable and that " + nowhere.working_directory +
                                          " is accessible.");
}

}  // namespace
}  // namespace tendril::macos
