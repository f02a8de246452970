// The computer-use handler behind a loopback gateway, over real child applications of a live
// desktop and the approval window on a test clock: what each command answers, the step event
// and the audit line of every acting step, and how a cancel or a deadline ends one.

#include "node_runtime/domains/computer_use/commands/handler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "common/async/runtime.hpp"
#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "node_runtime/domains/computer_use/computer_use_domain.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/domains/computer_use/app_test_desktop.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using approvals::testing::ApprovalRig;
using nlohmann::json;
using nlohmann::ordered_json;
using pelto::test::eventually;
using pelto::test::ScopedEnv;
using pelto::test::unique_name;
using namespace std::chrono_literals;
namespace node_testing = pelto::node_runtime::testing;

class CuHandlerTest : public testing::AppDesktop {
 protected:
  void TearDown() override {
    peer_.reset();
    gateway_.reset();
    node_.reset();
    AppDesktop::TearDown();
  }

  // The desktop with Notes running in front and Calc launchable, and a node connected to a
  // loopback gateway.
  void boot(json scene = json::object()) {
    json notes_app = app(notes, "com.example.notes");
    notes_app["windows"] = {
        {{"number", 11}, {"title", notes + " Doc"}, {"bounds", {0, 0, 300, 200}}}};
    scene["applications"] = {notes_app};
    scene["launchable"] = {app(calc)};
    scene["frontmost"] = notes;
    start(scene);
    node_.emplace(DomainSet{computer_use_domain(pelto::desktop::text_recognizer())}, 5000ms,
                  ApprovalServiceFactory{}, 4, rig.broker);
    gateway_.emplace();
    connect();
  }
  void connect() {
    ASSERT_TRUE(node_->configure(node_testing::test_config(gateway_->url())));
    peer_ = gateway_->accept();
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(node_testing::accept_handshake(*peer_));
  }

  void send(const std::string& id, const std::string& command, const std::string& params_text,
            std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    json payload = {
        {"id", id}, {"nodeId", "node-1"}, {"command", command}, {"paramsJSON", params_text}};
    if (timeout_ms) payload["timeoutMs"] = *timeout_ms;
    peer_->send_json({{"type", "event"}, {"event", "node.invoke.request"}, {"payload", payload}});
  }
  void send(const std::string& id, const std::string& command, const json& params,
            std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    send(id, command, params.dump(), timeout_ms);
  }
  void cancel(const std::string& id) {
    peer_->send_json(
        {{"type", "event"}, {"event", "node.invoke.cancel"}, {"payload", {{"id", id}}}});
  }
  // The result params of the invocation `id`; results of others met on the way are kept.
  json result(const std::string& id) {
    for (int i = 0; i < 100 && !results_.contains(id); ++i) {
      auto frame = peer_->recv_json(10s);
      if (!frame) break;
      if (frame->value("method", "") == "node.invoke.result") {
        results_[(*frame)["params"]["id"].get<std::string>()] = (*frame)["params"];
      }
    }
    EXPECT_TRUE(results_.contains(id)) << "no result for " << id;
    return results_.contains(id) ? results_[id] : json(nullptr);
  }
  json payload(const std::string& id) {
    const json r = result(id);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.contains("payloadJSON") ? json::parse(r["payloadJSON"].get<std::string>()) : json();
  }
  json error(const std::string& id) { return result(id).value("error", json()); }

  std::vector<ordered_json> steps() const {
    std::vector<ordered_json> out;
    for (const auto& e : node_->app->emitted()) {
      if (e.event == kStepEvent) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> out;
    const auto folder = node_->data_dir() / "computer-use-audit";
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  // Answers the prompt on screen (other than `not_id`) as the approval window's page would, and
  // lets the pause after a yes pass.
  std::string answer_prompt(bool approved, std::string_view not_id = {}, bool session = false) {
    auto shown = rig.wait_pending(not_id);
    EXPECT_TRUE(shown);
    if (!shown) return {};
    auto computer_use = node_->retained<approvals::ComputerUseApprovals>("computer_use");
    EXPECT_TRUE(computer_use);
    approvals::deliver_approval_response(*rig.window, {}, computer_use.get(),
                                         {shown->request_id, approved, false, session});
    if (approved) {
      EXPECT_TRUE(eventually([&] { return rig.clock->sleeping_for(kCuAfterApproval); }));
      rig.clock->advance(kCuAfterApproval);
    }
    return shown->request_id;
  }

  // The stand-in open this process runs, while one hangs.
  pid_t hung_open() const {
    const auto out =
        pelto::test::run_command("pgrep -P " + std::to_string(::getpid()) + " -x open").out;
    return out.empty() ? 0 : static_cast<pid_t>(std::stol(out));
  }

  std::string lower(const std::string& s) const { return pelto::encoding::ascii_lower(s); }

  const std::string notes = unique_name("Notes");
  const std::string calc = unique_name("Calc");
  pelto::test::TempDir dir;
  ApprovalRig rig{dir.path() / "security"};
  std::optional<node_testing::RuntimeFixture> node_;
  std::optional<pelto::test::WsServer> gateway_;
  std::shared_ptr<pelto::test::WsPeer> peer_;
  std::map<std::string, json> results_;
};

const std::vector<std::string> kDeclared = {"sessionId",        "step",        "command",
                                            "description",      "durationMs",  "success",
                                            "screenshotBase64", "coordinates", "error"};

std::vector<std::string> keys_of(const ordered_json& event) {
  std::vector<std::string> out;
  for (const auto& [key, value] : event.items()) out.push_back(key);
  return out;
}

// The event less its screenshot, as Python writes it with sorted keys and no blanks.
std::string python_sorted(const ordered_json& event, const pelto::test::TempDir& dir) {
  const auto file = dir.write("event.json", event.dump());
  return pelto::test::run_command(
             "/usr/bin/python3 -c 'import json,sys; e=json.load(open(sys.argv[1])); "
             "e.pop(\"screenshotBase64\"); "
             "sys.stdout.write(json.dumps(e, sort_keys=True, separators=(\",\",\":\")))' " +
             file.string())
      .out;
}

TEST_F(CuHandlerTest, ReadOnlyCommandsAnswerThroughTheGatewayAndLeaveNoStep) {
  boot();
  const pid_t notes_pid = desktop->pid_of(notes);
  send("f1", "cu_frontmost", json::object());
  EXPECT_EQ(payload("f1"),
            (json{{"app", notes}, {"bundleId", "com.example.notes"}, {"pid", notes_pid}}));
  send("w1", "cu_wait_for_window", json{{"windowTitle", lower(notes) + " doc"}});
  const json window = payload("w1");
  EXPECT_EQ(window["status"], "matched");
  EXPECT_EQ(window["pid"], notes_pid);
  EXPECT_EQ(window["title"], notes + " Doc");

  const struct {
    std::string command, params, message;
  } refused[] = {
      {"cu_wait_for_app", R"({"app":"x","timeoutMs":"5"})",
       "Validation failed: wait_for_app params: timeoutMs must be a non-negative integer"},
      {"cu_wait_for_app", R"({"app":"a","app":"b"})",
       "Validation failed: wait_for_app params: duplicate field `app`"},
      {"cu_wait_for_window", "null",
       "Validation failed: wait_for_window params: invalid type: null, expected struct "
       "WaitForWindowRequest"},
      {"cu_wait_for_window", "{}",
       "Validation failed: wait_for_window requires at least one of: windowTitle, windowId, "
       "app, bundleId, executablePath"},
      {"cu_find", R"({"query":"  "})",
       "Validation failed: find requires query, role, value, or elementId"},
      {"cu_launch_app", R"({"app":"a","app":"b"})",
       "Validation failed: launch_app params: duplicate field `app`"},
  };
  int n = 0;
  for (const auto& c : refused) {
    const std::string id = "r" + std::to_string(++n);
    send(id, c.command, c.params);
    EXPECT_EQ(error(id), (json{{"code", "EXEC_ERROR"}, {"message", c.message}})) << c.params;
  }
  auto unknown = node_->rt.block_on(computer_use_handler(std::make_shared<CuDomain>())
                                        ->handle(node_testing::request_for("cu_nope"), {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), NodeError::command_not_found("cu_nope"));
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(audit_lines().empty());
  EXPECT_EQ(rig.requests_shown(), 0);
}

TEST_F(CuHandlerTest, ApprovedAndAutoApprovedLaunchesEndInAStepEventAndAnAuditLine) {
  boot();
  send("l1", "cu_launch_app", json{{"app", calc}, {"_sessionScope", " a "}});
  answer_prompt(true);
  const json launched = payload("l1");
  const pid_t calc_pid = desktop->pid_of(calc);
  ASSERT_GT(calc_pid, 0);
  EXPECT_EQ(launched["pid"], calc_pid);
  EXPECT_NE(ps(calc_pid).find(live.bundle(calc)), std::string::npos) << ps(calc_pid);

  // Unattended, a trusted name passes without asking, and open refuses it.
  const std::string missing = unique_name("Missing");
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(missing));
  send("l2", "cu_launch_app", json{{"app", missing}, {"_sessionScope", "   "}});
  const json refused = error("l2");
  const std::string refusal =
      "Execution failed: APP_NOT_FOUND: open exited with status Some(1) for app=Some(\"" + missing +
      "\") bundleId=None: Unable to find application named '" + missing + "'";
  EXPECT_EQ(refused["message"], refusal);
  EXPECT_EQ(rig.requests_shown(), 1);

  const auto events = steps();
  ASSERT_EQ(events.size(), 2u);
  auto declared = kDeclared;
  declared.push_back("autoApproved");
  for (const auto& e : events) EXPECT_EQ(keys_of(e), declared) << e.dump();
  EXPECT_EQ(events[0]["sessionId"], "a");
  EXPECT_EQ(events[0]["step"], 1);
  EXPECT_EQ(events[0]["command"], "cu_launch_app");
  EXPECT_EQ(events[0]["description"], "launch app \"" + calc + "\"");
  EXPECT_EQ(events[0]["success"], true);
  EXPECT_TRUE(events[0]["error"].is_null());
  EXPECT_EQ(events[0]["autoApproved"], false);
  EXPECT_EQ(events[1]["sessionId"], "default");
  EXPECT_EQ(events[1]["step"], 2);
  EXPECT_EQ(events[1]["success"], false);
  EXPECT_EQ(events[1]["error"], refusal);
  EXPECT_EQ(events[1]["autoApproved"], true);

  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], cu_audit_line(events[0]));
  EXPECT_EQ(lines[1], cu_audit_line(events[1]));
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  EXPECT_EQ(lines[0], python_sorted(events[0], dir));
  EXPECT_EQ(lines[1], python_sorted(events[1], dir));
}

TEST_F(CuHandlerTest, TypedTextStaysOnThePagesAndConcurrentStepsGetTheirOwnNumbers) {
  boot();
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(notes));
  const json scopes[] = {" a ", " b ", "", nullptr};
  for (int i = 0; i < 4; ++i) {
    json params = {{"act", "type"}, {"text", "hello"}};
    if (!scopes[i].is_null()) params["_sessionScope"] = scopes[i];
    send("t" + std::to_string(i), "cu_act", params);
  }
  // Past the gate the typing itself answers: this process is not trusted for accessibility.
  const std::string refused = "Permission denied: " + std::string(kAccessibilityRequired);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(error("t" + std::to_string(i))["message"], refused);
  }
  const auto events = steps();
  ASSERT_EQ(events.size(), 4u);
  std::multiset<std::string> sessions;
  std::set<int> numbers;
  for (const auto& e : events) {
    EXPECT_EQ(e["description"], "type \"hello\"");
    EXPECT_EQ(e["autoApproved"], true);
    EXPECT_EQ(e["error"], refused);
    sessions.insert(e["sessionId"].get<std::string>());
    numbers.insert(e["step"].get<int>());
  }
  EXPECT_EQ(sessions, (std::multiset<std::string>{"a", "b", "default", "default"}));
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4}));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 4u);
  std::set<int> recorded;
  for (const auto& line : lines) {
    const json record = json::parse(line);
    EXPECT_EQ(record["description"], "type \"<redacted 5 chars>\"");
    EXPECT_EQ(line.find("hello"), std::string::npos);
    recorded.insert(record["step"].get<int>());
  }
  EXPECT_EQ(recorded, numbers);
  EXPECT_EQ(rig.requests_shown(), 0);
}

// Allow-all for the session lives with the handler the runtime keeps: a configuration of the
// same principal keeps it, a disconnect ends it.
TEST_F(CuHandlerTest, AllowAllLastsUntilEveryConnectionStops) {
  boot();
  // On Notes' window; past the gate the input itself answers: this process is not trusted for
  // accessibility.
  const json scroll = {{"act", "scroll"}, {"coordinates", {{"screen", {{"x", 100}, {"y", 100}}}}}};
  send("a1", "cu_act", scroll);
  answer_prompt(true, {}, true);
  const std::string refused = "Permission denied: " + std::string(kAccessibilityRequired);
  EXPECT_EQ(error("a1")["message"], refused);
  connect();
  send("a2", "cu_act", scroll);
  EXPECT_EQ(error("a2")["message"], refused);
  EXPECT_EQ(rig.requests_shown(), 1);
  node_->rt.block_on(disconnect_runtime(node_->runtime));
  connect();
  send("a3", "cu_act", scroll);
  answer_prompt(false);
  EXPECT_EQ(error("a3")["message"], "Permission denied: User denied computer use action: act");
  EXPECT_EQ(rig.requests_shown(), 2);
  const auto events = steps();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["autoApproved"], false);
  EXPECT_EQ(events[1]["autoApproved"], true);
  EXPECT_EQ(events[1]["step"], 2);
}

TEST_F(CuHandlerTest, ACancelDuringThePromptClosesItAndRecordsNothing) {
  boot();
  send("c1", "cu_launch_app", json{{"app", calc}});
  const auto shown = rig.wait_pending();
  ASSERT_TRUE(shown);
  cancel("c1");
  EXPECT_EQ(error("c1")["code"], "ABORTED");
  EXPECT_TRUE(eventually([&] { return !rig.window->pending(); }));
  // The lock is free: the next request is asked at once.
  send("c2", "cu_launch_app", json{{"app", calc}});
  answer_prompt(false, shown->request_id);
  EXPECT_EQ(error("c2")["message"],
            "Permission denied: User denied computer use action: launch_app");

  // The handler's own answer names the command.
  auto domain = std::make_shared<CuDomain>();
  domain->broker = rig.broker;
  domain->data_dir = node_->data_dir();
  pelto::async::CancellationToken token;
  auto started = approvals::testing::start(
      node_->rt, computer_use_handler(domain)->handle(
                     node_testing::request_for("cu_launch_app", {{"app", calc}}), token));
  const auto third = rig.wait_pending(shown->request_id);
  ASSERT_TRUE(third);
  token.cancel();
  auto r = started.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::cancelled("cu_launch_app cancelled by node.invoke.cancel"));
  EXPECT_FALSE(rig.window->pending());
  EXPECT_EQ(domain->approvals->pending(), 0u);
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(CuHandlerTest, ACancelOrADeadlineAfterTheGateIsRecordedWithItsAnswer) {
  boot({{"tool_scripts", {{"open", {{"hang", true}}}}}});
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(calc));
  const struct {
    std::optional<std::uint64_t> timeout_ms;
    json answer;
    std::string recorded;
  } cases[] = {
      {std::nullopt,
       {{"code", "ABORTED"}},
       "Cancelled: cu_launch_app cancelled by node.invoke.cancel"},
      {5000,
       {{"code", "TIMEOUT"}, {"message", "Command timed out after 5000ms"}},
       "Timeout: Command timed out after 5000ms"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(++n);
    send(id, "cu_launch_app", json{{"app", calc}}, c.timeout_ms);
    // open runs: the gate is behind it.
    ASSERT_TRUE(eventually([&] { return hung_open() > 0; }, 10s));
    if (!c.timeout_ms) cancel(id);
    json answer = error(id);
    if (!c.timeout_ms) answer.erase("message");  // the gateway's text or the handler's
    EXPECT_EQ(answer, c.answer);
    // The step is recorded once the launch's blocking work has ended; what it answered then is
    // discarded.
    ASSERT_EQ(::kill(hung_open(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return audit_lines().size() == n; }));
    const json record = json::parse(audit_lines().back());
    EXPECT_EQ(record["success"], false);
    EXPECT_EQ(record["error"], c.recorded);
    EXPECT_EQ(record["autoApproved"], true);
    EXPECT_EQ(steps().back()["error"], c.recorded);
    ASSERT_TRUE(eventually([&] { return hung_open() == 0; }));
  }
  EXPECT_EQ(steps().size(), 2u);
}

TEST_F(CuHandlerTest, AuditLinesGoToTheDayOfTheWallClockAndAFailingFolderWarnsOnce) {
  start({{"applications", {app(notes)}}, {"frontmost", notes}});
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(notes));
  pelto::async::Runtime rt{2};
  const WallClock::time_point day{std::chrono::seconds(1'800'000'000)};
  std::atomic<int> calls{0};
  auto domain = std::make_shared<CuDomain>();
  domain->data_dir = dir.path() / "data";
  domain->wall_clock = [&] { return day + std::chrono::hours(24) * calls++; };
  auto handler = computer_use_handler(domain);
  // Into the frontmost application, trusted; past the gate the typing itself answers.
  const auto act = node_testing::request_for("cu_act", {{"act", "type"}, {"text", "x"}});
  const auto refused_input =
      std::unexpected(NodeError::permission_denied(std::string(kAccessibilityRequired)));
  EXPECT_EQ(rt.block_on(handler->handle(act, {})), refused_input);
  EXPECT_EQ(rt.block_on(handler->handle(act, {})), refused_input);
  for (int i = 0; i < 2; ++i) {
    const auto file = cu_audit_file(domain->data_dir, day + std::chrono::hours(24) * i);
    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << file;
    EXPECT_EQ(json::parse(line)["step"], i + 1);
  }

  // A file where the folder belongs: the lines are lost, the answers stay, one warning.
  pelto::log::Capture log;
  auto blocked = std::make_shared<CuDomain>();
  blocked->data_dir = dir.path() / "blocked";
  std::filesystem::create_directories(blocked->data_dir);
  dir.write("blocked/computer-use-audit", "not a folder");
  auto failing = computer_use_handler(blocked);
  EXPECT_EQ(rt.block_on(failing->handle(act, {})), refused_input);
  EXPECT_EQ(rt.block_on(failing->handle(act, {})), refused_input);
  EXPECT_EQ(log.count("[cu] computer-use audit line not written"), 1u);
  EXPECT_EQ(dir.read("blocked/computer-use-audit"), "not a folder");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
