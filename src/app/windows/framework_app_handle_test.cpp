#include "app/windows/framework_app_handle.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "node_runtime/approvals/approval_window.hpp"
#include "platform/desktop/live_desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/framework_test_support.hpp"

namespace pelto::app {
namespace {

using namespace node_runtime::approvals;

TEST(FrameworkAppHandle, ApprovalWindowOverTheFramework) {
  auto app = std::make_shared<framework::App>(framework::AppConfig{});
  std::vector<framework::EmittedEvent> events;
  std::mutex mu;
  app->add_event_sink([&](const framework::EmittedEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  auto handle = std::make_shared<FrameworkAppHandle>(app);
  std::optional<framework::testing::AppLoop> loop(std::in_place, *app);
  auto window = std::make_shared<ApprovalWindow>(
      handle, desktop::shared_workspace(), ApprovalWindowOptions{std::chrono::milliseconds(0)});
  ApprovalRequest request;
  request.request_id = "r1";
  request.command = "ls";
  request.kind = "exec";
  pelto::async::Runtime rt(2);
  auto shown = rt.block_on(window->show(request));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  auto w = app->window("approval");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->config().url, "approval.html");
  EXPECT_EQ(w->title(), "Approval");
  EXPECT_EQ(w->size(), (framework::Size{480, 460}));
  EXPECT_TRUE(w->config().always_on_top);
  EXPECT_TRUE(w->visible());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "node-runtime:approval-request");
    EXPECT_EQ(events[0].target, "approval");
    EXPECT_EQ(events[0].payload["requestId"], "r1");
  }
  EXPECT_TRUE(
      handle->emit("node-runtime:notification", {{"body", nullptr}, {"title", "t"}}).has_value());

  loop.reset();
  app.reset();
  EXPECT_FALSE(handle->has_window("approval"));
  EXPECT_FALSE(handle->emit("x", nullptr).has_value());
}

}  // namespace
}  // namespace pelto::app
