#include "node_runtime/approvals/approval_window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "common/async/runtime.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::approvals {
namespace {

using namespace std::chrono_literals;

class ApprovalWindowTest : public ::testing::Test {
 protected:
  ApprovalRequest request(std::string id, std::string kind = "exec", bool screenshot = false) {
    ApprovalRequest r;
    r.request_id = std::move(id);
    r.command = "rm";
    r.args = {"-rf", "x"};
    r.kind = std::move(kind);
    r.risk_level = RiskLevel::High;
    if (screenshot) r.screenshot_base64 = "iVBO";
    return r;
  }
  // Plays the main thread while the request goes up; the hand-backs scheduled later wait for
  // run_main_tasks.
  AppResult<> show(const ApprovalRequest& r) {
    RecordingMainLoop main(app_);
    return rt_.block_on(window_->show(r));
  }

  pelto::async::Runtime rt_{2};
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  // Two applications in the workspace besides this one, each a real process.
  std::shared_ptr<desktop::SimulatedDesktop> workspace_ =
      desktop::SimulatedDesktop::parse(
          R"({"applications": [{"name": "Editor"}, {"name": "Viewer"}]})")
          .value();
  const pid_t editor_ = workspace_->pid_of("Editor");
  const pid_t viewer_ = workspace_->pid_of("Viewer");
  std::shared_ptr<ApprovalWindow> window_ =
      std::make_shared<ApprovalWindow>(app_, workspace_, ApprovalWindowOptions{0ms});
};

TEST_F(ApprovalWindowTest, BuildsOnceThenResizesForEachRequest) {
  ASSERT_TRUE(show(request("a")).has_value());
  auto w = app_->window("approval");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->spec.url, "approval.html");
  EXPECT_EQ(w->spec.title, "Approval");
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_EQ(w->spec.width, 480);
  EXPECT_EQ(w->spec.height, 460);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);

  ASSERT_TRUE(show(request("b", "cu", true)).has_value());
  w = app_->window("approval");
  EXPECT_EQ(app_->creations(), 1);
  EXPECT_EQ(w->spec.width, 540);
  EXPECT_EQ(w->spec.height, 600);
  EXPECT_EQ(w->centred, 1);

  const auto events = app_->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "approval");
  EXPECT_EQ(events[0].event, "node-runtime:approval-request");
  EXPECT_EQ(events[0].payload.dump(),
            R"({"requestId":"a","command":"rm","args":["-rf","x"],"source":null,)"
            R"("riskLevel":"high","kind":"exec"})");
  EXPECT_EQ(window_->generation(), 2u);
}

TEST_F(ApprovalWindowTest, JsonFormWithOptionalFields) {
  ApprovalRequest r = request("c", "cu", true);
  r.action = "click";
  r.action_description = "Click OK";
  r.coordinates = {{10.5, std::nan("")}};
  EXPECT_EQ(approval_request_json(r).dump(),
            R"({"requestId":"c","command":"rm","args":["-rf","x"],"source":null,)"
            R"("riskLevel":"high","kind":"cu","action":"click","actionDescription":"Click OK",)"
            R"("screenshotBase64":"iVBO","coordinates":[10.5,null]})");
  EXPECT_TRUE(window_->pending_json().is_null());
}

TEST_F(ApprovalWindowTest, ANewerRequestReplacesThePendingOne) {
  workspace_->set_frontmost(editor_);
  ASSERT_TRUE(show(request("a")).has_value());
  ASSERT_TRUE(show(request("b")).has_value());
  EXPECT_FALSE(window_->close_pending("a"));
  EXPECT_EQ(window_->pending()->request_id, "b");
  EXPECT_EQ(app_->run_main_tasks(), 0);
  EXPECT_TRUE(window_->close_pending("b"));
  EXPECT_EQ(app_->run_main_tasks(), 1);
  EXPECT_FALSE(app_->window("approval")->visible);
  EXPECT_EQ(workspace_->activations(),
            (std::vector<desktop::SimulatedDesktop::Activation>{{editor_, 2}}));
}

TEST_F(ApprovalWindowTest, FocusGoesBackToTheAppInFrontBeforeTheFirstOfTwoRequests) {
  workspace_->set_frontmost(editor_);
  ASSERT_TRUE(show(request("a")).has_value());
  workspace_->set_frontmost(::getpid());
  EXPECT_TRUE(window_->close_pending("a"));
  // B comes up before the main thread runs A's hand-back, which then does nothing: the
  // main thread runs the hand-back, then B's window work.
  auto b = testing::start(rt_, window_->show(request("b")));
  ASSERT_TRUE(testing::eventually([&] { return app_->main_tasks_queued() == 2; }));
  EXPECT_EQ(app_->run_main_tasks(), 2);
  ASSERT_EQ(b.result.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(b.result.get().has_value());
  EXPECT_TRUE(app_->window("approval")->visible);
  EXPECT_TRUE(workspace_->activations().empty());
  EXPECT_TRUE(window_->close_pending("b"));
  app_->run_main_tasks();
  EXPECT_EQ(workspace_->activations(),
            (std::vector<desktop::SimulatedDesktop::Activation>{{editor_, 2}}));
}

TEST_F(ApprovalWindowTest, GoneOrMissingPreviousAppDeactivatesThisOne) {
  workspace_->set_frontmost(viewer_);
  ASSERT_TRUE(show(request("a")).has_value());
  ASSERT_TRUE(workspace_->terminate(viewer_));
  window_->close_pending("a");
  app_->run_main_tasks();
  EXPECT_EQ(workspace_->deactivations(), 1);

  workspace_->set_frontmost(std::nullopt);
  ASSERT_TRUE(show(request("b")).has_value());
  window_->close_pending("b");
  app_->run_main_tasks();
  EXPECT_EQ(workspace_->deactivations(), 2);
  EXPECT_TRUE(workspace_->activations().empty());
}

TEST_F(ApprovalWindowTest, CreationAndEmissionFailures) {
  app_->fail_create("no display");
  auto created = show(request("a"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "Failed to create approval window: no display");
  EXPECT_EQ(window_->pending()->request_id, "a");

  app_->fail_create(std::nullopt);
  app_->fail_emit("page gone");
  auto emitted = show(request("b"));
  ASSERT_FALSE(emitted.has_value());
  EXPECT_EQ(emitted.error(), "Failed to emit approval request: page gone");
  EXPECT_EQ(window_->pending()->request_id, "b");
}

}  // namespace
}  // namespace pelto::node_runtime::approvals
