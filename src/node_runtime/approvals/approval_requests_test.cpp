#include "node_runtime/approvals/approval_requests.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::approvals {
namespace {

using namespace std::chrono_literals;
using testing::ApprovalRig;
using testing::eventually;
using testing::start;

using Outcome = NodeResult<>;

class ApprovalPromptTest : public pelto::test::TempDirTest {
 protected:
  ApprovalRig& rig(ApprovalConfig config = default_approval_config()) {
    rig_ = std::make_unique<ApprovalRig>(temp_path() / "security", std::move(config));
    return *rig_;
  }
  auto exec(std::string program, std::vector<std::string> args = {}) {
    return start(rt_, check_exec_approval(rig_->context, std::move(program), std::move(args)));
  }
  Outcome get(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(3s), std::future_status::ready);
    return f.get();
  }
  ApprovalConfig config() { return *rt_.block_on(rig_->context->lock_config()); }

  pelto::async::Runtime rt_{2};
  std::unique_ptr<ApprovalRig> rig_;
};

TEST_F(ApprovalPromptTest, ExecRequestCarriesTheValidatedCommand) {
  auto& r = rig();
  auto task = start(rt_, check_exec_approval(r.context, "/bin/rm", {"-rf", "x"}, "rm -rf x; id"));
  auto shown = r.wait_pending();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->command, "/bin/rm");
  EXPECT_EQ(shown->args, (std::vector<std::string>{"-rf", "x"}));
  EXPECT_EQ(shown->kind, "exec");
  EXPECT_EQ(shown->risk_level, RiskLevel::High);
  EXPECT_EQ(shown->action_description, "Unverified command text: rm -rf x; id");
  EXPECT_EQ(shown->request_id.size(), 36u);
  EXPECT_EQ(r.context->pending_count(), 1u);
  r.answer(shown->request_id, true);
  EXPECT_TRUE(get(task.result).has_value());
  EXPECT_EQ(r.context->pending_count(), 0u);
  EXPECT_FALSE(r.window->pending().has_value());
}

TEST_F(ApprovalPromptTest, TwoPromptsQueue) {
  auto& r = rig();
  auto first = exec("rm", {"a"});
  auto a = r.wait_pending();
  ASSERT_TRUE(a.has_value());
  auto second = exec("rm", {"b"});
  ASSERT_TRUE(eventually([&] { return r.broker->prompt_lock.waiting() == 1; }));
  EXPECT_EQ(r.requests_shown(), 1);
  r.answer(a->request_id, true);
  EXPECT_TRUE(get(first.result).has_value());
  auto b = r.wait_pending(a->request_id);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->args, std::vector<std::string>{"b"});
  r.answer(b->request_id, false);
  auto denied = get(second.result);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), NodeError::Kind::PermissionDenied);
  EXPECT_EQ(denied.error().message(), "User denied execution of 'rm'");
}

TEST_F(ApprovalPromptTest, SessionApproveFreesTheQueuedPrompt) {
  auto& r = rig();
  pelto::log::Capture capture;
  auto first = exec("rm");
  auto a = r.wait_pending();
  ASSERT_TRUE(a.has_value());
  auto second = exec("dd");
  ASSERT_TRUE(eventually([&] { return r.broker->prompt_lock.waiting() == 1; }));
  r.answer(a->request_id, true, false, true);
  EXPECT_TRUE(get(first.result).has_value());
  EXPECT_TRUE(get(second.result).has_value());
  EXPECT_EQ(r.requests_shown(), 1);
  EXPECT_TRUE(r.context->session_allow_all());
  EXPECT_TRUE(capture.contains("[exec_approvals] session_allow_all enabled by user"));
}

TEST_F(ApprovalPromptTest, AFullQueueRefusesAtOnceUntilAPlaceFrees) {
  auto& r = rig();
  r.broker->max_queued_prompts = 2;
  auto first = exec("rm", {"a"});
  auto a = r.wait_pending();
  ASSERT_TRUE(a.has_value());
  auto second = exec("rm", {"b"});
  ASSERT_TRUE(eventually([&] { return r.broker->prompt_lock.waiting() == 1; }));

  const std::string full = "Too many approval requests waiting for the user (2); try again later";
  auto exec_refused = exec("rm", {"c"});
  auto sensitive_refused = start(rt_, approve_sensitive_op(r.context, "fs.write", "Write file"));
  for (auto* refused : {&exec_refused.result, &sensitive_refused.result}) {
    auto outcome = get(*refused);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), NodeError::Kind::ExecutionFailed);
    EXPECT_EQ(outcome.error().message(), full);
  }
  EXPECT_EQ(r.requests_shown(), 1);

  r.answer(a->request_id, true);
  EXPECT_TRUE(get(first.result).has_value());
  auto third = exec("rm", {"d"});
  ASSERT_TRUE(eventually([&] { return r.broker->prompt_lock.waiting() == 1; }));
  auto b = r.wait_pending(a->request_id);
  ASSERT_TRUE(b.has_value());
  r.answer(b->request_id, true);
  EXPECT_TRUE(get(second.result).has_value());
  auto d = r.wait_pending(b->request_id);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->args, std::vector<std::string>{"d"});
  r.answer(d->request_id, true);
  EXPECT_TRUE(get(third.result).has_value());
  EXPECT_EQ(r.broker->queued_prompts.load(), 0u);
}

TEST_F(ApprovalPromptTest, TwoMinutesWithoutAnAnswerTimesOutAndALateAnswerIsIgnored) {
  auto& r = rig();
  auto task = exec("rm");
  auto a = r.wait_pending();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(eventually([&] { return r.clock->sleeps() == 1; }));
  r.clock->advance(119s);
  EXPECT_EQ(task.result.wait_for(50ms), std::future_status::timeout);
  r.clock->advance(1s);
  auto timed_out = get(task.result);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), NodeError::Kind::Timeout);
  EXPECT_EQ(timed_out.error().message(),
            "User did not respond to approval request within 2 minutes");
  EXPECT_EQ(r.context->pending_count(), 0u);
  EXPECT_FALSE(r.window->pending().has_value());

  pelto::log::Capture capture;
  r.answer(a->request_id, true, true, true);
  EXPECT_TRUE(capture.contains("Ignoring response for inactive approval " + a->request_id));
  EXPECT_FALSE(r.context->session_allow_all());
  EXPECT_FALSE(temp_.exists("security/exec_approvals.json"));
}

TEST_F(ApprovalPromptTest, RememberWritesThePatternOnce) {
  auto& r = rig();
  auto task = exec("make", {"all"});
  auto a = r.wait_pending();
  ASSERT_TRUE(a.has_value());
  r.answer(a->request_id, true, true);
  ASSERT_TRUE(get(task.result).has_value());
  const auto written = temp_.read("security/exec_approvals.json");
  EXPECT_EQ(written, serialize_approval_config(config()));
  EXPECT_EQ(config().allowlist.back(), "make *");

  // The second remembered approval finds the pattern and leaves the file alone.
  temp_.write("security/exec_approvals.json", "marker");
  auto again = exec("make", {"clean"});
  auto b = r.wait_pending(a->request_id);
  ASSERT_TRUE(b.has_value());
  r.answer(b->request_id, true, true);
  ASSERT_TRUE(get(again.result).has_value());
  EXPECT_EQ(temp_.read("security/exec_approvals.json"), "marker");
  auto list = config().allowlist;
  EXPECT_EQ(std::count(list.begin(), list.end(), "make *"), 1);
}

TEST_F(ApprovalPromptTest, RememberedDenialGoesToTheDenyList) {
  ApprovalConfig ask = default_approval_config();
  ask.ask = AskMode::OnMiss;
  auto& r = rig(ask);
  auto task = exec("/usr/bin/shred", {"f"});
  auto a = r.wait_pending();
  ASSERT_TRUE(a.has_value());
  r.answer(a->request_id, false, true);
  EXPECT_FALSE(get(task.result).has_value());
  auto c = config();
  EXPECT_EQ(c.denylist, std::vector<std::string>{"shred *"});
  auto next = decide_exec(c, false, "shred", {});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "Command 'shred' is in the deny list");
  EXPECT_EQ(load_approval_config(r.context->config_path()).config, c);
}

TEST_F(ApprovalPromptTest, ACancelledWaiterClosesItsPrompt) {
  auto& r = rig();
  auto task = exec("rm");
  ASSERT_TRUE(r.wait_pending().has_value());
  task.handle.cancel();
  ASSERT_EQ(task.result.wait_for(3s), std::future_status::ready);
  try {
    auto v = task.result.get();
    ADD_FAILURE() << "returned " << (v ? std::string("ok") : v.error().message());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw " << e.what();
  }
  EXPECT_FALSE(r.window->pending().has_value());
  EXPECT_EQ(r.context->pending_count(), 0u);
  EXPECT_TRUE(eventually([&] { return !r.app->window("approval")->visible; }));
  // The lock is free again for the next prompt.
  auto next = exec("rm");
  EXPECT_TRUE(r.wait_pending().has_value());
  next.handle.cancel();
}

TEST_F(ApprovalPromptTest, WindowFailureIsAnInternalError) {
  auto& r = rig();
  r.app->fail_create("no display");
  auto task = exec("rm");
  auto failed = get(task.result);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), NodeError::Kind::Internal);
  EXPECT_EQ(failed.error().message(),
            "Failed to show approval window: Failed to create approval window: no display");
  EXPECT_EQ(r.context->pending_count(), 0u);
  EXPECT_FALSE(r.window->pending().has_value());
}

TEST_F(ApprovalPromptTest, SensitiveOperations) {
  auto& r = rig();
  // Asking whether an image is there reveals nothing; reading the text, which often holds
  // passwords, asks under the default policy like any other sensitive operation.
  auto clipboard =
      start(rt_, approve_sensitive_op(r.context, "clipboard.hasImage", "Check clipboard image"));
  EXPECT_TRUE(get(clipboard.result).has_value());
  EXPECT_EQ(r.requests_shown(), 0);
  auto read = start(rt_, approve_sensitive_op(r.context, "clipboard.read", "Read clipboard"));
  auto read_shown = r.wait_pending();
  ASSERT_TRUE(read_shown.has_value());
  EXPECT_EQ(read_shown->command, "clipboard.read");
  r.answer(read_shown->request_id, true);
  EXPECT_TRUE(get(read.result).has_value());

  auto write = start(rt_, approve_sensitive_op(r.context, "fs.write", "Write file: /x"));
  auto shown = r.wait_pending(read_shown->request_id);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->kind, "sensitive_op");
  EXPECT_EQ(shown->command, "fs.write");
  EXPECT_EQ(shown->args, std::vector<std::string>{"Write file: /x"});
  EXPECT_EQ(shown->risk_level, RiskLevel::Medium);
  EXPECT_EQ(shown->action, "fs.write");
  EXPECT_EQ(shown->action_description, "Write file: /x");
  r.answer(shown->request_id, false, true);
  auto denied = get(write.result);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "User denied operation 'fs.write'");
  EXPECT_FALSE(temp_.exists("security/exec_approvals.json"));
  EXPECT_EQ(config(), default_approval_config());

  ApprovalConfig always = default_approval_config();
  always.ask = AskMode::Always;
  auto& r2 = rig(always);
  auto asked = start(rt_, approve_sensitive_op(r2.context, "clipboard.read", "Read clipboard"));
  auto shown2 = r2.wait_pending();
  ASSERT_TRUE(shown2.has_value());
  r2.answer(shown2->request_id, true);
  EXPECT_TRUE(get(asked.result).has_value());

  ApprovalConfig deny = default_approval_config();
  deny.security = SecurityMode::Deny;
  auto& r3 = rig(deny);
  auto refused = start(rt_, approve_sensitive_op(r3.context, "process.kill", "Kill 1"));
  auto result = get(refused.result);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Operation 'process.kill' denied: security=deny");
}

TEST(ExecRisk, ByBaseNameExactly) {
  EXPECT_EQ(exec_risk_level("sudo"), RiskLevel::Medium);
  EXPECT_EQ(exec_risk_level("dd"), RiskLevel::High);
  EXPECT_EQ(exec_risk_level("/bin/rm"), RiskLevel::High);
  EXPECT_EQ(exec_risk_level("RM"), RiskLevel::Low);
  EXPECT_EQ(exec_risk_level("git"), RiskLevel::Low);
}

TEST(ApprovalResponseReading, ObjectAndArrayForms) {
  auto read = [](std::string_view text) {
    return read_approval_response(*pelto::json::parse(text));
  };
  auto no_session = read(R"({"approved":true,"remember":false,"request_id":"x","other":1})");
  ASSERT_TRUE(no_session.has_value());
  EXPECT_EQ(*no_session, (ApprovalResponse{"x", true, false, false}));
  auto array = read(R"(["y",false,true,true])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (ApprovalResponse{"y", false, true, true}));
  EXPECT_TRUE(read(R"(["y",false,true])").has_value());
  auto missing = read(R"({"request_id":"x","approved":true})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `remember`");
  auto twice = read(R"({"request_id":"x","request_id":"y","approved":true,"remember":true})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `request_id`");
}

class RecordingComputerUse : public ComputerUseApprovals {
 public:
  bool deliver(const std::string& request_id, bool approved) override {
    delivered.emplace_back(request_id, approved);
    return true;
  }
  void enable_session_allow_all() override { session = true; }
  std::vector<std::pair<std::string, bool>> delivered;
  bool session = false;
};

TEST_F(ApprovalPromptTest, ComputerUseAnswersGoToItsRegistration) {
  auto& r = rig();
  ApprovalRequest cu;
  cu.request_id = "cu-1";
  cu.command = "click";
  cu.kind = "cu";
  ASSERT_TRUE(rt_.block_on(r.window->show(cu)).has_value());
  RecordingComputerUse registration;
  pelto::log::Capture capture;
  auto ok = approval_response(*r.window, {r.context}, &registration,
                              *pelto::json::parse(R"({"request_id":"cu-1","approved":true,)"
                                                  R"("remember":false,"session_allow_all":true})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(registration.delivered, (std::vector<std::pair<std::string, bool>>{{"cu-1", true}}));
  EXPECT_TRUE(registration.session);
  EXPECT_TRUE(capture.contains("[cu] session_allow_all enabled by user"));
  EXPECT_FALSE(r.context->session_allow_all());

  auto bad = approval_response(*r.window, {r.context}, &registration,
                               *pelto::json::parse(R"({"request_id":"cu-1"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "missing field `approved`");
}

}  // namespace
}  // namespace pelto::node_runtime::approvals
