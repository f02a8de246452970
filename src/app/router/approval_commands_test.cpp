// The approval window's page answers a prompt through the router.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/router/front_end_router.hpp"
#include "app/windows/framework_app_handle.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/domains/computer_use/accessibility/desktop.hpp"
#include "node_runtime/domains/computer_use/computer_use_domain.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/lifecycle/configure.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace ap = pelto::node_runtime::approvals;
using pelto::test::eventually;

class ApprovalCommands : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    broker_ = ap::approval_broker(std::make_shared<FrameworkAppHandle>(app_));
    context_ = ap::ExecApprovalContext::create(temp_path() / "security", broker_);
    RouterServices services{tasks_, nullptr, temp_path(), broker_};
    services.approval_contexts = [this] { return ap::ExecApprovalContexts{context_}; };
    auto router = std::make_shared<FrontEndRouter>(std::move(services));
    app_->set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    app_->create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    app_->create_window(fw::WindowConfig{.label = "node-panel", .url = "/node-panel?tab=x"})
        .value();
    loop_ = std::thread([this] { app_->run(nullptr); });
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }

  // Starts a sensitive-operation prompt; the outcome lands in `outcome`.
  pelto::async::TaskHandle ask(std::shared_ptr<std::optional<std::string>> outcome) {
    return pelto::async::spawn(
        runtime_.executor(),
        [](std::shared_ptr<ap::ExecApprovalContext> c,
           std::shared_ptr<std::optional<std::string>> out) -> pelto::async::Task<void> {
          auto op = ap::approve_sensitive_op(c, "fs.write", "write /tmp/x");
          auto r = co_await std::move(op);
          *out = r ? std::string("allowed") : r.error().message();
        }(context_, outcome),
        "ask");
  }
  std::string pending_id(const std::string& window) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      auto p = driver_.call("get_pending_approval", fw::Json::object(), window);
      if (!p || p->is_null()) return false;
      id = (*p)["requestId"].get<std::string>();
      return true;
    }));
    return id;
  }
  fw::Json response(const std::string& id, bool approved) {
    return fw::Json{
        {"response", {{"request_id", id}, {"approved", approved}, {"remember", false}}}};
  }

  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  std::shared_ptr<fw::App> app_ = std::make_shared<fw::App>(fw::AppConfig{});
  fw::PageDriver driver_{*app_};
  std::shared_ptr<ap::ApprovalBroker> broker_;
  std::shared_ptr<ap::ExecApprovalContext> context_;
  std::thread loop_;
};

TEST_F(ApprovalCommands, TheApprovalWindowAnswersAndOthersAreRefused) {
  EXPECT_EQ(driver_.call("get_pending_approval", fw::Json::object(), "main"), fw::Json(nullptr));
  auto allowed = std::make_shared<std::optional<std::string>>();
  auto first = ask(allowed);
  auto id = pending_id("main");
  ASSERT_FALSE(id.empty());
  // The window is built on the main loop, which may run after the prompt is pending.
  ASSERT_TRUE(eventually([&] { return app_->window("approval") != nullptr; }));
  EXPECT_EQ(driver_.call("approval_response", response(id, true), "node-panel").error().message,
            "command approval_response is not allowed from window node-panel");
  EXPECT_FALSE(allowed->has_value());
  EXPECT_EQ(driver_.call("approval_response", response(id, true), "approval"), fw::Json(nullptr));
  ASSERT_TRUE(first.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(*allowed, "allowed");

  auto denied = std::make_shared<std::optional<std::string>>();
  auto second = ask(denied);
  id = pending_id("approval");
  EXPECT_EQ(driver_.call("approval_response", response(id, false), "approval"), fw::Json(nullptr));
  ASSERT_TRUE(second.wait_for(std::chrono::seconds(10)));
  ASSERT_TRUE(denied->has_value());
  EXPECT_NE(**denied, "allowed");
  EXPECT_TRUE(driver_.call("approval_response", fw::Json{{"response", "x"}}, "approval")
                  .error()
                  .message.starts_with("invalid args `response`"));
}

// A computer-use prompt is answered through the same command: the runtime hands the answer to
// the computer-use handler it keeps across configurations.
TEST_F(ApprovalCommands, AnAnswerReachesThePendingComputerUseRequest) {
  namespace nr = pelto::node_runtime;
  auto domain = nr::computer_use::computer_use_domain(pelto::desktop::text_recognizer());
  auto runtime = nr::NodeRuntime::create(std::make_shared<nr::NodeHost>(), {domain});
  app_->manage(runtime);
  nr::DomainLoan loan;
  loan.app = std::make_shared<FrameworkAppHandle>(app_);
  loan.data_dir = temp_path() / "data";
  loan.approval_broker = broker_;
  auto handler = runtime_.block_on(
      [](std::shared_ptr<nr::NodeRuntime> r, std::shared_ptr<const nr::DomainFactory> d,
         nr::DomainLoan l) -> pelto::async::Task<std::shared_ptr<nr::CommandHandler>> {
        auto keep = d->retain(l);
        l.retained = co_await std::move(keep);
        auto slot = co_await r->retained_domains().lock();
        *slot = nr::RetainedDomains{l.retained};
        co_return d->build(std::move(l));
      }(runtime, domain, loan));
  nr::InvokeRequest request;
  request.command = "cu_act";
  request.params = {{"act", "scroll"},
                    {"coordinates", {{"screen", {{"x", 10}, {"y", 10}}}}},
                    {"_cuPolicy", {{"unattended", false}}}};
  auto result = std::make_shared<std::optional<std::string>>();
  auto task = pelto::async::spawn(
      runtime_.executor(),
      [](std::shared_ptr<nr::CommandHandler> h, nr::InvokeRequest r,
         std::shared_ptr<std::optional<std::string>> out) -> pelto::async::Task<void> {
        auto op = h->handle(std::move(r), {});
        auto answer = co_await std::move(op);
        *out = answer ? std::string("done") : answer.error().message();
      }(handler, request, result),
      "cu_act");
  const auto id = pending_id("approval");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(driver_.call("approval_response", response(id, true), "approval"), fw::Json(nullptr));
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
  // Past the gate: the input itself is what answers, this process being untrusted.
  EXPECT_EQ(*result, nr::computer_use::kAccessibilityRequired);
}

}  // namespace
}  // namespace pelto::app::router
