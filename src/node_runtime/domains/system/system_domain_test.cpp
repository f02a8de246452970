#include "node_runtime/domains/system/system_domain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>

#include "common/async/runtime.hpp"
#include "node_runtime/config/system_facts.hpp"
#include "node_runtime/domains/system/command_resolver.hpp"
#include "node_runtime/domains/system/notifier.hpp"
#include "node_runtime/domains/system/shell_executor.hpp"
#include "node_runtime/platform/macos_platform.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using approvals::testing::ApprovalRig;
using approvals::testing::start;
using nlohmann::json;
using testing::request_for;

// Counts what reaches the operating system, so a refusal can be shown to reach nothing.
class CountingPlatform final : public platform::NodePlatform {
 public:
  explicit CountingPlatform(std::shared_ptr<platform::NodePlatform> inner)
      : inner_(std::move(inner)) {}
  std::string os_name() const override { return inner_->os_name(); }
  std::string default_shell() const override { return inner_->default_shell(); }
  std::string shell_command_flag() const override { return inner_->shell_command_flag(); }
  std::vector<std::string> restricted_env_prefixes() const override {
    return inner_->restricted_env_prefixes();
  }
  fs::path data_dir() const override { return inner_->data_dir(); }
  fs::path transfers_dir() const override { return inner_->transfers_dir(); }
  fs::path security_dir() const override { return inner_->security_dir(); }
  pelto::async::Task<NodeResult<fs::path>> find_command(std::string name) const override {
    ++finds;
    return inner_->find_command(std::move(name));
  }
  pelto::async::Task<NodeResult<platform::CommandOutput>> spawn_command(
      std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
      std::optional<platform::Environment> env,
      std::optional<std::uint64_t> timeout) const override {
    ++spawns;
    return inner_->spawn_command(std::move(program), std::move(args), std::move(cwd),
                                 std::move(env), timeout);
  }
  pelto::async::Task<NodeResult<std::string>> take_screenshot(std::string t) const override {
    return inner_->take_screenshot(std::move(t));
  }
  pelto::async::Task<NodeResult<std::optional<std::string>>> interactive_screenshot()
      const override {
    return inner_->interactive_screenshot();
  }
  pelto::async::Task<NodeResult<std::string>> record_screen(
      platform::RecordOptions o) const override {
    return inner_->record_screen(std::move(o));
  }
  platform::Environment sanitized_environment(
      const std::optional<platform::Environment>& extra) const override {
    return inner_->sanitized_environment(extra);
  }
  mutable std::atomic<int> finds{0};
  mutable std::atomic<int> spawns{0};

 private:
  std::shared_ptr<platform::NodePlatform> inner_;
};

class SystemDomainTest : public pelto::test::TempDirTest {
 protected:
  void make(approvals::ApprovalConfig config = approvals::default_approval_config()) {
    rig_ = std::make_unique<ApprovalRig>(temp_path() / "security", std::move(config));
    platform::PlatformOptions o;
    o.data_dir = temp_path();
    platform_ = std::make_shared<CountingPlatform>(platform::MacosPlatform::create(o));
    center_ = std::make_shared<desktop::SimulatedNotificationCenter>();
    handler_ = handler_for(rig_->context);
  }
  std::shared_ptr<TableHandler<SystemDomain>> handler_for(
      std::shared_ptr<ApprovalService> approvals) {
    return std::make_shared<TableHandler<SystemDomain>>(
        std::make_shared<SystemDomain>(
            SystemDomain{rig_->app, platform_, std::move(approvals), center_}),
        system_table());
  }
  approvals::ApprovalConfig full() {
    auto c = approvals::default_approval_config();
    c.security = approvals::SecurityMode::Full;
    return c;
  }
  CommandResult call(std::string command, json params = json::object(),
                     std::optional<std::uint64_t> timeout = std::nullopt) {
    return rt_.block_on(
        handler_->handle(request_for(std::move(command), std::move(params), timeout), {}));
  }
  void expect_error(const CommandResult& r, NodeError::Kind kind, const std::string& message) {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
  }

  pelto::async::Runtime rt_{2};
  std::unique_ptr<ApprovalRig> rig_;
  std::shared_ptr<CountingPlatform> platform_;
  std::shared_ptr<desktop::SimulatedNotificationCenter> center_;
  std::shared_ptr<TableHandler<SystemDomain>> handler_;
};

TEST_F(SystemDomainTest, MethodsAndUnknownCommands) {
  make();
  EXPECT_EQ(handler_->commands(),
            (std::vector<std::string>{"system.run.prepare", "system.run", "system.which",
                                      "system.env", "system.notify", "system.execApprovals.get",
                                      "system.execApprovals.set"}));
  expect_error(call("system.RUN"), NodeError::Kind::CommandNotFound, "system.RUN");
}

TEST(DisplayCommandLine, Quoting) {
  EXPECT_EQ(display_command_line({"echo", "hello world"}), "echo 'hello world'");
  EXPECT_EQ(display_command_line({"a'b"}), "'a'\\''b'");
  EXPECT_EQ(display_command_line({"x", ""}), "x ''");
  EXPECT_EQ(display_command_line({"ls", "*.txt", "a>b", "~"}), "ls *.txt a>b ~");
  EXPECT_EQ(display_command_line({"echo", "$x",
                                  "a\xC2\xA0"
                                  "b",
                                  "{}"}),
            "echo '$x' 'a\xC2\xA0"
            "b' '{}'");
}

TEST_F(SystemDomainTest, PrepareBuildsThePlanOnly) {
  make();
  auto plan = call("system.run.prepare", {{"command", json::array({"rm", "-rf", "hello world"})},
                                          {"rawCommand", "   "},
                                          {"cwd", "  /tmp "},
                                          {"agentId", 5}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(
      plan->dump(),
      R"({"cmdText":"rm -rf 'hello world'","plan":{"agentId":null,"argv":["rm","-rf","hello world"],)"
      R"("cwd":"/tmp","rawCommand":null,"sessionKey":null}})");
  auto raw = call("system.run.prepare", {{"command", "ls"}, {"rawCommand", " ls -la "}});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)["cmdText"], "ls -la");
  EXPECT_EQ((*raw)["plan"]["rawCommand"], "ls -la");
  expect_error(call("system.run.prepare", json::array()), NodeError::Kind::ValidationFailed,
               "Missing 'command' parameter");
  expect_error(call("system.run.prepare", {{"command", "ls | wc"}}),
               NodeError::Kind::ValidationFailed, "Argument contains dangerous operator '|': |");
  EXPECT_EQ(platform_->finds + platform_->spawns, 0);
  EXPECT_EQ(rig_->requests_shown(), 0);
}

TEST_F(SystemDomainTest, RunReportsTheExitCode) {
  make(full());
  // Operators never pass validation, so the program's own script uses them.
  auto script = temp_.write("exit3.sh", "#!/bin/sh\necho out; echo err >&2; exit 3\n");
  ::chmod(script.c_str(), 0755);
  auto r = call("system.run", {{"command", json::array({script.string()})}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->dump(),
            R"({"exitCode":3,"stderr":"err\n","stdout":"out\n","success":false,"timedOut":false})");
  fs::create_directories(temp_path() / "work");
  auto pwd = call("system.run", {{"command", "pwd"}, {"cwd", (temp_path() / "work").string()}});
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ((*pwd)["stdout"], (temp_path() / "work").string() + "\n");
  EXPECT_EQ((*pwd)["success"], true);
}

TEST_F(SystemDomainTest, RunTimeOutFallsBackToTheRequestsOwn) {
  make(full());
  auto r = call("system.run", {{"command", "sleep 10"}, {"timeoutMs", "100"}}, 300);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["stderr"], "Command timed out after 300ms");
  EXPECT_EQ((*r)["exitCode"], -1);
  EXPECT_EQ((*r)["timedOut"], true);
  EXPECT_EQ((*r)["success"], false);
  auto negative = call("system.run", {{"command", "sleep 10"}, {"timeoutMs", -5}}, 200);
  EXPECT_EQ((*negative)["stderr"], "Command timed out after 200ms");
}

TEST_F(SystemDomainTest, RefusalReachesNoPromptLookupOrChild) {
  auto config = full();
  config.ask = approvals::AskMode::Always;
  config.denylist = {"curl *"};
  make(config);
  rig_->context->set_session_allow_all(true);
  expect_error(call("system.run", {{"command", "curl http://example.invalid"}}),
               NodeError::Kind::PermissionDenied, "Command 'curl' is in the deny list");
  make();
  expect_error(call("system.run", {{"command", "/bin/ls"}}), NodeError::Kind::PermissionDenied,
               "SYSTEM_RUN_DENIED: allowlist miss for '/bin/ls'");
  EXPECT_EQ(platform_->finds, 0);
  EXPECT_EQ(platform_->spawns, 0);
  EXPECT_EQ(rig_->requests_shown(), 0);
}

TEST_F(SystemDomainTest, MissingProgramsAfterTheDecision) {
  make(full());
  expect_error(call("system.run", {{"command", "/no/such/tool"}}), NodeError::Kind::CommandNotFound,
               "Absolute path does not exist: /no/such/tool");
  expect_error(call("system.run", {{"command", "no-such-program-xyz"}}),
               NodeError::Kind::CommandNotFound,
               "Command 'no-such-program-xyz' not found in PATH or version managers");
  EXPECT_EQ(platform_->spawns, 0);
  EXPECT_EQ(rig_->requests_shown(), 0);
}

TEST_F(SystemDomainTest, PromptedRunUsesTheValidatedWords) {
  auto config = approvals::default_approval_config();
  config.ask = approvals::AskMode::OnMiss;
  make(config);
  auto task = start(
      rt_,
      handler_->handle(request_for("system.run", {{"command", json::array({"sh", "-c", "exit 0"})},
                                                  {"rawCommand", "sh -c 'exit 0' && id"}}),
                       {}));
  auto shown = rig_->wait_pending();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->command, "sh");
  EXPECT_EQ(shown->args, (std::vector<std::string>{"-c", "exit 0"}));
  EXPECT_EQ(shown->action_description, "Unverified command text: sh -c 'exit 0' && id");
  EXPECT_EQ(platform_->finds, 0);
  rig_->answer(shown->request_id, true);
  ASSERT_EQ(task.result.wait_for(5s), std::future_status::ready);
  auto r = task.result.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["success"], true);
}

TEST_F(SystemDomainTest, CancelDuringThePromptAnswersAtOnce) {
  auto config = approvals::default_approval_config();
  config.ask = approvals::AskMode::OnMiss;
  make(config);
  pelto::async::CancellationToken token;
  InvokeRequest request;
  request.command = "system.run";
  request.params = {{"command", "rm -rf /tmp/nothing-here"}};
  auto task = start(rt_, handler_->handle(request, token));
  ASSERT_TRUE(rig_->wait_pending().has_value());
  token.cancel();
  ASSERT_EQ(task.result.wait_for(2s), std::future_status::ready);
  auto r = task.result.get();
  expect_error(r, NodeError::Kind::Cancelled, "system.run cancelled by node.invoke.cancel");
  EXPECT_FALSE(rig_->window->pending().has_value());
  EXPECT_EQ(rig_->context->pending_count(), 0u);
  EXPECT_EQ(platform_->spawns, 0);
}

// A policy that only tightens is in force at once; one that loosens anything waits for the
// user, and a refusal or a time-out leaves policy and file as they were.
TEST_F(SystemDomainTest, ExecApprovalsSetAsksTheUserBeforeLoosening) {
  make();
  const json missing = {{"security", "full"}, {"ask", "off"}, {"allowlist", json::array()}};
  expect_error(call("system.execApprovals.set", missing), NodeError::Kind::ValidationFailed,
               "Invalid approval config: missing field `denylist`");
  EXPECT_FALSE(temp_.exists("security/exec_approvals.json"));

  auto tightened =
      call("system.execApprovals.set", json::array({"allowlist", "always", {"ls"}, json::array()}));
  ASSERT_TRUE(tightened.has_value()) << tightened.error().message();
  EXPECT_EQ(*tightened, json({{"updated", true}}));
  EXPECT_EQ(rig_->requests_shown(), 0);
  const std::string tight_file = temp_.read("security/exec_approvals.json");
  EXPECT_NE(tight_file.find("\"always\""), std::string::npos);

  const json wider = {{"security", "full"},
                      {"ask", {{"on-miss", nullptr}}},
                      {"allowlist", {"ls"}},
                      {"denylist", {"rm *"}},
                      {"note", 1}};
  const auto asking = [&] {
    InvokeRequest request;
    request.command = "system.execApprovals.set";
    request.params = wider;
    return start(rt_, handler_->handle(request, {}));
  };
  const auto unchanged = [&] {
    EXPECT_EQ((*call("system.execApprovals.get"))["security"], "allowlist");
    EXPECT_EQ(temp_.read("security/exec_approvals.json"), tight_file);
  };

  // Refused.
  auto denied = asking();
  auto shown = rig_->wait_pending();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->command, "system.execApprovals.set");
  EXPECT_EQ(shown->kind, "sensitive_op");
  EXPECT_EQ(shown->risk_level, approvals::RiskLevel::High);
  EXPECT_EQ(shown->args, (std::vector<std::string>{"security allowlist \u2192 full",
                                                   "ask always \u2192 on-miss"}));
  rig_->answer(shown->request_id, false);
  expect_error(denied.result.get(), NodeError::Kind::PermissionDenied,
               "User denied operation 'system.execApprovals.set'");
  unchanged();

  // Unanswered, even while the session allows every command.
  rig_->context->set_session_allow_all(true);
  const std::size_t sleeps = rig_->clock->sleeps();
  auto unanswered = asking();
  shown = rig_->wait_pending(shown->request_id);
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(approvals::testing::eventually([&] { return rig_->clock->sleeps() == sleeps + 1; }));
  rig_->clock->advance(approvals::kApprovalTimeout);
  expect_error(unanswered.result.get(), NodeError::Kind::Timeout,
               "User did not respond to approval request within 2 minutes");
  unchanged();
  rig_->context->set_session_allow_all(false);

  // Approved.
  auto approved = asking();
  shown = rig_->wait_pending(shown->request_id);
  ASSERT_TRUE(shown.has_value());
  rig_->answer(shown->request_id, true);
  auto ok = approved.result.get();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, json({{"updated", true}}));
  auto got = call("system.execApprovals.get");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dump(),
            R"({"allowlist":["ls"],"ask":"on-miss","denylist":["rm *"],"security":"full"})");
  EXPECT_EQ(temp_.read("security/exec_approvals.json"),
            "{\n  \"security\": \"full\",\n  \"ask\": \"on-miss\",\n  \"allowlist\": [\n    "
            "\"ls\"\n  ],\n"
            "  \"denylist\": [\n    \"rm *\"\n  ]\n}");

  // A save that fails leaves the policy in memory as it was.
  fs::remove_all(temp_path() / "security");
  temp_.write("security", "a file where the directory belongs");
  auto failed = call("system.execApprovals.set", json::array({"deny", "always", {"ls"}, {"rm *"}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), NodeError::Kind::Io);
  EXPECT_EQ((*call("system.execApprovals.get"))["security"], "full");
}

TEST_F(SystemDomainTest, DamagedPolicyFileDeniesUntilReplaced) {
  make();
  temp_.write("security/exec_approvals.json", R"({"security":"full","ask":"off"})");
  auto context = approvals::ExecApprovalContext::create(temp_path() / "security", rig_->broker);
  handler_ = handler_for(context);
  expect_error(call("system.run", {{"command", "ls"}}), NodeError::Kind::PermissionDenied,
               "SYSTEM_RUN_DISABLED: security=deny");
  // Leaving security deny loosens the policy, so the user is asked.
  InvokeRequest request;
  request.command = "system.execApprovals.set";
  request.params = {{"security", "allowlist"},
                    {"ask", "off"},
                    {"allowlist", {"ls"}},
                    {"denylist", json::array()}};
  auto replaced = start(rt_, handler_->handle(request, {}));
  auto shown = rig_->wait_pending();
  ASSERT_TRUE(shown.has_value());
  approvals::deliver_approval_response(*rig_->window, {context}, nullptr,
                                       {shown->request_id, true, false, false});
  ASSERT_TRUE(replaced.result.get().has_value());
  auto ls = call("system.run", {{"command", "ls"}, {"cwd", temp_path().string()}});
  ASSERT_TRUE(ls.has_value()) << ls.error().message();
  EXPECT_EQ((*ls)["success"], true);
}

TEST_F(SystemDomainTest, Which) {
  make();
  fs::create_directories(temp_path() / "adir");
  auto r = call("system.which", {{"bins", json::array({"sh", 42, "no-such-program-xyz", "./missing",
                                                       (temp_path() / "adir").string()})}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["bins"].size(), 4u);
  EXPECT_TRUE((*r)["paths"]["sh"].is_string());
  EXPECT_TRUE((*r)["paths"]["no-such-program-xyz"].is_null());
  EXPECT_TRUE((*r)["paths"]["./missing"].is_null());
  EXPECT_EQ((*r)["paths"][(temp_path() / "adir").string()], (temp_path() / "adir").string());
  expect_error(call("system.which", {{"bins", json::array({1, 2})}}),
               NodeError::Kind::ValidationFailed, "'bins' array is empty");
  expect_error(call("system.which", {{"bins", "git"}}), NodeError::Kind::ValidationFailed,
               "Missing 'bins' parameter (array of strings)");
  auto missing = rt_.block_on(resolve_command_name(platform_, "./missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Path does not exist: ./missing");
  auto empty = rt_.block_on(resolve_command_name(platform_, ""));
  EXPECT_EQ(empty.error().message(), "Empty command name");
}

TEST_F(SystemDomainTest, EnvironmentSummary) {
  make();
  // A stand-in Spotlight that knows only Word.
  auto mdfind = temp_.write(
      "bin/mdfind",
      "#!/bin/sh\ncase \"$1\" in *com.microsoft.Word*) echo /Applications/Word.app;; esac\n");
  ::chmod(mdfind.c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((temp_path() / "bin").string() + ":" + old_path).c_str(), 1);
  auto r = call("system.env");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value());
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ((*r)["os"], normalize_os_name(u.sysname));
  EXPECT_EQ((*r)["arch"], normalize_arch_name(u.machine));
  EXPECT_EQ((*r)["os"], "linux");
  EXPECT_EQ((*r)["home"], platform::home_directory()->string());
  EXPECT_EQ((*r)["tools"].size(), 12u);
  EXPECT_TRUE((*r)["tools"].contains("tesseract"));
  EXPECT_EQ((*r)["officeApps"], json({{"excel", false}, {"powerpoint", false}, {"word", true}}));
  EXPECT_TRUE((*r)["diskAvailableBytes"].is_number_unsigned());
}

TEST(VolumeForHome, LongestLeadingMountPoint) {
  std::vector<MountedVolume> v = {
      {"/", {}}, {"/Us", {}}, {"/Users", {}}, {"/Users/", {}}, {"/Users/bob", {}}};
  EXPECT_EQ(volume_for_home(v, "/Users/ann"), 3u);
  v.pop_back();
  v.erase(v.begin() + 3);
  EXPECT_EQ(volume_for_home(v, "/Users/ann"), 2u);
  EXPECT_EQ(volume_for_home({{"/", {}}, {"/", {}}}, "/home/x"), 0u);
  EXPECT_EQ(volume_for_home({{"/data", {}}}, "/home/x"), std::nullopt);
}

TEST_F(SystemDomainTest, NotificationDelivery) {
  make();
  rig_->pause_main();  // the main-thread queue is stepped by hand below
  auto overlay = call("system.notify", {{"title", "Done"}, {"delivery", "overlay"}});
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(*overlay, json({{"sent", true}}));
  auto events = rig_->app->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].event, "node-runtime:notification");
  EXPECT_EQ(events[0].payload.dump(), R"({"body":null,"title":"Done"})");

  // Without a bundle identifier: "system" fails, anything else falls back to the overlay.
  expect_error(call("system.notify", {{"title", "x"}, {"delivery", "system"}}),
               NodeError::Kind::ExecutionFailed,
               "macOS notification center unavailable: process has no bundle identifier");
  ASSERT_TRUE(
      call("system.notify", {{"title", "x"}, {"body", "b"}, {"delivery", "Overlay"}}).has_value());
  EXPECT_EQ(rig_->app->emitted().size(), 2u);
  expect_error(call("system.notify", {{"title", 5}}), NodeError::Kind::ValidationFailed,
               "Missing 'title' parameter");

  center_->set_bundle_identifier("ai.pelto.studio");
  ASSERT_TRUE(call("system.notify", {{"title", "T"}}).has_value());
  ASSERT_TRUE(
      call("system.notify", {{"title", "U"}, {"body", "B"}, {"delivery", "system"}}).has_value());
  EXPECT_EQ(rig_->app->emitted().size(), 2u);
  EXPECT_TRUE(center_->delivered().empty());
  EXPECT_EQ(rig_->app->run_main_tasks(), 2);
  auto delivered = center_->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].notification, (desktop::UserNotification{"T", ""}));
  EXPECT_TRUE(delivered[0].presented);
  EXPECT_EQ(delivered[1].notification, (desktop::UserNotification{"U", "B"}));
  EXPECT_EQ(center_->registered_classes(), std::vector<std::string>{"PeltoNotificationDelegate"});

  rig_->app->fail_main("event loop ended");
  expect_error(call("system.notify", {{"title", "V"}, {"delivery", "system"}}),
               NodeError::Kind::ExecutionFailed,
               "Failed to dispatch macOS notification: event loop ended");
  ASSERT_TRUE(call("system.notify", {{"title", "V"}}).has_value());
  EXPECT_EQ(rig_->app->emitted().size(), 3u);
  rig_->app->fail_emit("no pages");
  expect_error(call("system.notify", {{"title", "W"}}), NodeError::Kind::Internal,
               "Failed to emit notification event: no pages");
}

}  // namespace
}  // namespace pelto::node_runtime::system
