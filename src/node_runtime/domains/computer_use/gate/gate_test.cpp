// The gate of the acting commands over real child applications of a live desktop and the
// approval window on a test clock: what passes unattended, what is asked, and every way a
// prompt ends.

#include "node_runtime/domains/computer_use/gate/gate.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/encoding/ascii.hpp"
#include "node_runtime/domains/computer_use/input/tasks.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/domains/computer_use/app_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/cu_test_desktop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using approvals::testing::ApprovalRig;
using nlohmann::json;
using pelto::test::eventually;
using pelto::test::ScopedEnv;
using pelto::test::unique_name;

class CuGateTest : public testing::AppDesktop {
 protected:
  void SetUp() override {
    start({{"applications",
            {window_app(safari, 0), window_app(terminal, 400), window_app(wallet, 800)}},
           {"frontmost", safari}});
    gate_->broker = rig.broker;
    gate_->input = testing::adapter_over(desktop);
    gate_->reference_pid = [this](std::string_view ref) -> std::optional<std::int32_t> {
      if (ref == "@s1:e1") return desktop->pid_of(terminal);
      return std::nullopt;
    };
  }
  void TearDown() override {
    gate_.reset();  // its adapter holds the desktop
    AppDesktop::TearDown();
  }
  json window_app(const std::string& name, int left) {
    json a = app(name);
    a["windows"] = {{{"number", left + 1}, {"title", name}, {"bounds", {left, 0, 300, 300}}}};
    return a;
  }
  std::shared_ptr<const CuGate> gate() const { return gate_; }
  std::string lower(const std::string& s) const { return pelto::encoding::ascii_lower(s); }

  // The gate for `cu_<action>` with its params read into the record first.
  pelto::async::Task<NodeResult<CuGatePass>> gated(std::string action, json params) {
    auto record = read_cu_action(action, MethodParams(params));
    if (!record) co_return std::unexpected(record.error());
    auto gating = cu_gate(gate(), std::move(*record));
    co_return co_await std::move(gating);
  }
  // "auto", "asked" (denied at once), or the error's text.
  std::string decide(json params, std::string action = "act") {
    auto started = approvals::testing::start(rt, gated(action, params));
    auto status = started.result.wait_for(std::chrono::milliseconds(0));
    std::optional<approvals::ApprovalRequest> shown;
    while (status != std::future_status::ready && !shown) {
      shown = rig.window->pending();
      status = started.result.wait_for(std::chrono::milliseconds(5));
    }
    if (shown) {
      last_request = shown;
      EXPECT_TRUE(eventually([&] { return gate_->state->pending() == 1; }));
      gate_->state->deliver(shown->request_id, false);
    }
    auto result = started.result.get();
    if (result) return result->auto_approved ? "auto" : "approved";
    if (shown) return "asked";
    return result.error().message();
  }

  const std::string safari = unique_name("Safari");
  const std::string terminal = unique_name("Terminal");
  const std::string wallet = unique_name("WALLET");
  pelto::test::TempDir dir;
  ApprovalRig rig{dir.path() / "security"};
  std::shared_ptr<CuGate> gate_ = std::make_shared<CuGate>();
  std::optional<approvals::ApprovalRequest> last_request;
  pelto::async::Runtime rt{2};
};

TEST_F(CuGateTest, UnattendedPassesOnlyWhatBothPoliciesAllowOnTheResolvedTarget) {
  const json safari_pid = desktop->pid_of(safari), terminal_pid = desktop->pid_of(terminal);
  const json wallet_pid = desktop->pid_of(wallet);
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(safari) + "," + lower(wallet));
  auto act = [](std::string act, json pid, json policy = nullptr) {
    json p = {{"act", act}, {"pid", pid}};
    if (!policy.is_null()) p["_cuPolicy"] = policy;
    return p;
  };
  {
    ScopedEnv attended("PELTO_CU_UNATTENDED", "0");
    // Attended here: asks whatever the request says.
    EXPECT_EQ(
        decide(act("scroll", safari_pid, {{"unattended", true}, {"trustedApps", {lower(safari)}}})),
        "asked");
  }
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  {
    ScopedEnv ceiling("PELTO_CU_MAX_AUTOAPPROVE_RISK", "low");
    EXPECT_EQ(decide(act("scroll", safari_pid)), "auto");
    EXPECT_EQ(decide(act("hotkey", safari_pid)), "asked");
    // "yes" is no boolean: the request's policy is ignored, the local one stands.
    EXPECT_EQ(decide(act("scroll", safari_pid, {{"unattended", "yes"}})), "auto");
    EXPECT_EQ(decide(act("scroll", safari_pid, {{"unattended", false}})), "asked");
  }
  {
    ScopedEnv ceiling("PELTO_CU_MAX_AUTOAPPROVE_RISK", "high");
    EXPECT_EQ(decide(act("hotkey", safari_pid)), "auto");
    // Trusted or not, a sensitive application is always asked.
    EXPECT_EQ(decide(act("scroll", wallet_pid)), "asked");
    EXPECT_EQ(last_request->risk_level, RiskLevel::Critical);
  }
  // The request's wider list and higher ceiling change nothing.
  const json wider = {{"unattended", true},
                      {"trustedApps", {lower(safari), lower(terminal)}},
                      {"maxAutoApproveRisk", "high"}};
  EXPECT_EQ(decide(act("scroll", terminal_pid, wider)), "asked");
  EXPECT_EQ(decide(act("scroll", safari_pid, wider)), "auto");
  EXPECT_EQ(decide(act("hotkey", safari_pid, wider)), "asked");
  EXPECT_EQ(last_request->risk_level, RiskLevel::High);
  EXPECT_EQ(last_request->action_description, "hotkey []");
}

TEST_F(CuGateTest, TrustAndRiskComeFromWhatTheActionReaches) {
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(safari));
  // A claimed Safari acting on Wallet's process is critical, even with allow-all.
  gate_->state->enable_session_allow_all();
  EXPECT_EQ(decide({{"act", "click"}, {"app", safari}, {"pid", desktop->pid_of(wallet)}}), "asked");
  EXPECT_EQ(last_request->risk_level, RiskLevel::Critical);
  EXPECT_EQ(last_request->kind, "cu");
  EXPECT_EQ(last_request->command, "cu_act");
  EXPECT_EQ(last_request->source, "cu");
  EXPECT_EQ(decide({{"act", "click"}, {"x", 10}, {"y", 10}}), "auto");  // allow-all
  gate_->state = std::make_shared<CuApprovalState>();

  // Safari is in front, but the point lies on Terminal's window: (500, 100) in points, which x/y
  // give in the screen's pixels as coordinates.screen does.
  const double ppp = main_display_pixels_per_point();
  EXPECT_EQ(decide({{"act", "scroll"}, {"x", 500 * ppp}, {"y", 100 * ppp}}), "asked");
  EXPECT_EQ(last_request->coordinates, (std::pair<double, double>{500 * ppp, 100 * ppp}));
  EXPECT_EQ(last_request->action_description, "scroll down x3 in \"" + terminal + "\"");
  EXPECT_EQ(decide({{"act", "scroll"}, {"x", 100}, {"y", 100}}), "auto");
  // A drag's screen pixels reach what lies under them in points: it ends on Terminal.
  auto drag = [&](double end_x) {
    return json{
        {"act", "drag"},
        {"coordinates",
         {{"screen",
           {{"x", 10 * ppp}, {"y", 10 * ppp}, {"endX", end_x * ppp}, {"endY", 10 * ppp}}}}}};
  };
  EXPECT_EQ(decide(drag(450)), "asked");
  EXPECT_EQ(decide(drag(250)), "auto");
  EXPECT_EQ(decide({{"act", "scroll"}}), "auto");  // the frontmost application
  // A reference saved from Terminal is judged by Terminal; one that cannot be loaded asks.
  EXPECT_EQ(decide({{"act", "scroll"}, {"elementPath", "@s1:e1"}}), "asked");
  EXPECT_EQ(decide({{"act", "scroll"}, {"element", {{"path", "@s9:e1"}}}}), "asked");
  // Nothing resolvable: no process, no window under the point.
  EXPECT_EQ(decide({{"act", "scroll"}, {"pid", 999999}}), "asked");
  EXPECT_EQ(decide({{"act", "scroll"}, {"x", 100}, {"y", 5000}}), "asked");
  EXPECT_EQ(decide({{"act", "scroll"}, {"app", "NoSuchApp"}}), "asked");
}

TEST_F(CuGateTest, TheGuardRefusesUnattendedInputBeforeAnyLookup) {
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(safari));
  desktop->set_screen_locked(true);
  const auto runs = live.runs("lsappinfo").size();
  EXPECT_EQ(decide({{"act", "scroll"}}),
            "unattended input paused: screen is locked; unattended input is paused until it is "
            "unlocked");
  EXPECT_EQ(live.runs("lsappinfo").size(), runs);
  EXPECT_EQ(rig.requests_shown(), 0);
  // Attended, the same request goes to the window.
  EXPECT_EQ(decide({{"act", "scroll"}, {"_cuPolicy", {{"unattended", false}}}}), "asked");
}

TEST_F(CuGateTest, APromptEndsInADenialATimeoutAYesOrACancelAndCleansUp) {
  const json params = {{"act", "click"}, {"pid", desktop->pid_of(terminal)}};
  // Denied.
  EXPECT_EQ(decide(params), "asked");
  // No answer: the Timeout text after 30 s on the broker's clock, window and entry gone.
  {
    auto started = approvals::testing::start(rt, gated("act", params));
    auto shown = rig.wait_pending();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->action, "act");
    EXPECT_EQ(shown->action_description, "click grounded element");
    ASSERT_TRUE(eventually([&] { return rig.clock->sleeping_for(std::chrono::seconds(30)); }));
    rig.clock->advance(std::chrono::seconds(29));
    EXPECT_NE(started.result.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    rig.clock->advance(std::chrono::seconds(1));
    auto result = started.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), NodeError::Kind::Timeout);
    EXPECT_EQ(result.error().message(),
              "User did not respond to computer use approval within 30 seconds");
    EXPECT_FALSE(rig.window->pending());
    EXPECT_EQ(gate_->state->pending(), 0u);
  }
  // A yes: passes only 300 ms later.
  {
    auto started = approvals::testing::start(rt, gated("act", params));
    auto shown = rig.wait_pending();
    ASSERT_TRUE(shown);
    approvals::deliver_approval_response(*rig.window, {rig.context}, gate_->state.get(),
                                         {shown->request_id, true, false, false});
    // The pause after the yes, not the prompt's own 30 s, which may begin only now.
    ASSERT_TRUE(eventually([&] { return rig.clock->sleeping_for(kCuAfterApproval); }));
    rig.clock->advance(std::chrono::milliseconds(299));
    EXPECT_NE(started.result.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    rig.clock->advance(std::chrono::milliseconds(1));
    auto result = started.result.get();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->auto_approved);
  }
  // A cancel frees the lock and the entry and closes the window.
  {
    auto started = approvals::testing::start(rt, gated("act", params));
    ASSERT_TRUE(rig.wait_pending());
    started.handle.cancel();
    EXPECT_THROW(started.result.get(), std::exception);
    EXPECT_FALSE(rig.window->pending());
    EXPECT_EQ(gate_->state->pending(), 0u);
    EXPECT_EQ(decide(params), "asked");  // the lock is free again
  }
  // Allow-all for the session, from the user's answer, passes later non-critical actions.
  {
    auto started = approvals::testing::start(rt, gated("act", params));
    auto shown = rig.wait_pending();
    ASSERT_TRUE(shown);
    approvals::deliver_approval_response(*rig.window, {rig.context}, gate_->state.get(),
                                         {shown->request_id, true, false, true});
    ASSERT_TRUE(eventually([&] { return rig.clock->sleeping_for(kCuAfterApproval); }));
    rig.clock->advance(kCuAfterApproval);
    ASSERT_TRUE(started.result.get());
    EXPECT_TRUE(gate_->state->session_allow_all());
    EXPECT_EQ(decide(params), "auto");
    EXPECT_EQ(decide({{"act", "click"}, {"pid", desktop->pid_of(wallet)}}), "asked");
  }
}

TEST_F(CuGateTest, AnOpenExecPromptHoldsTheComputerUsePromptBack) {
  auto exec =
      approvals::testing::start(rt, rig.context->approve_sensitive_op("clipboard.read", "read it"));
  auto exec_shown = rig.wait_pending();
  ASSERT_TRUE(exec_shown);
  auto cu = approvals::testing::start(
      rt, gated("act", {{"act", "click"}, {"pid", desktop->pid_of(safari)}}));
  rig.clock->advance(std::chrono::seconds(31));  // before its own prompt: not its 30 s
  EXPECT_NE(cu.result.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  rig.answer(exec_shown->request_id, true);
  ASSERT_TRUE(exec.result.get());
  auto shown = rig.wait_pending(exec_shown->request_id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "cu");
  ASSERT_TRUE(eventually([&] { return rig.clock->sleeping_for(std::chrono::seconds(30)); }));
  rig.clock->advance(std::chrono::seconds(30));
  auto result = cu.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), NodeError::Kind::Timeout);
}

TEST_F(CuGateTest, ALaunchIsJudgedOnEveryIdentifierItCarries) {
  // A name of this process's own: a launch is also judged on any running process its name
  // matches loosely, and other test programs run applications of their own beside this one.
  const std::string notes = unique_name("Notes");
  ScopedEnv allowed("PELTO_CU_ALLOWED_APPS", lower(notes));
  ScopedEnv unattended("PELTO_CU_UNATTENDED", "1");
  ScopedEnv trusted("PELTO_CU_TRUSTED_APPS", lower(notes));
  // Refused as the table's row reads it, before any gate.
  auto refused =
      read_launch_app_request(MethodParams(json{{"app", notes}, {"executablePath", "/tmp/evil"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "launch_app blocked: '/tmp/evil' is not in the allowedApps whitelist");
  EXPECT_EQ(rig.requests_shown(), 0);
  auto bad = read_launch_app_request(MethodParams(json{{"app", 5}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "launch_app params: app must be a string");
  // Trusted by what it opens: passes unattended; an executable path is always asked, and it
  // is what the user is shown.
  EXPECT_EQ(decide({{"app", notes}}, "launch_app"), "auto");
  EXPECT_EQ(
      decide({{"app", notes}, {"executablePath", "/Applications/Notes.app/Contents/MacOS/Notes"}},
             "launch_app"),
      "asked");
  EXPECT_EQ(last_request->action_description,
            "launch app \"/Applications/Notes.app/Contents/MacOS/Notes\"");
  EXPECT_EQ(decide({{"app", notes}, {"bundleId", "com.evil"}}, "launch_app"), "asked");
  EXPECT_EQ(last_request->action_description, "launch app \"com.evil\"");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
