#include "node_runtime/domains/filesystem/filesystem_domain.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "common/async/cancellation_token.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;
using node_runtime::testing::request_for;
using Kind = NodeError::Kind;

// Answers from a script and records every question.
class ScriptedApprover : public SensitiveOperationApprover {
 public:
  void refuse_next(NodeError error) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(error));
  }
  std::vector<std::pair<std::string, std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  pelto::async::Task<NodeResult<>> approve_sensitive_op(std::string command,
                                                        std::string description) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(std::move(command), std::move(description));
    if (refusals_.empty()) co_return NodeResult<>{};
    auto refusal = std::move(refusals_.front());
    refusals_.pop_front();
    co_return std::unexpected(std::move(refusal));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<NodeError> refusals_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

class HandlerTest : public FsTreeTest {
 protected:
  HandlerTest()
      : approver_(std::make_shared<ScriptedApprover>()),
        handler_(policy(), fs_table(), approver_) {}
  CommandResult call(const std::string& command, nlohmann::json params) {
    return run_task(handler_.handle(request_for(command, std::move(params)), {}));
  }
  std::shared_ptr<ScriptedApprover> approver_;
  TableHandler<FsPolicyState> handler_;
};

TEST_F(HandlerTest, MethodTable) {
  EXPECT_EQ(handler_.commands(),
            (std::vector<std::string>{"fs.read", "fs.write", "fs.list", "fs.stat", "fs.tree",
                                      "fs.search", "fs.move", "fs.copy", "fs.delete", "fs.mkdir"}));
  auto unknown = call("fs.chmod", {{"path", "/x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::CommandNotFound);
  EXPECT_EQ(unknown.error().message(), "fs.chmod");
  auto cased = call("FS.read", {});
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().kind(), Kind::CommandNotFound);
}

TEST_F(HandlerTest, ApprovalComesFirstWithTheRawDescription) {
  const std::string R = root_.native();
  write_file(root_ / "a.txt", "a");
  struct Case {
    std::string command;
    nlohmann::json params;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"fs.write", {{"content", "x"}}, "Write file: ?"},
      {"fs.write", nlohmann::json::array(), "Write file: ?"},
      {"fs.move", {{"from", 5}, {"to", R + "/b"}}, "Move: ? \u2192 " + R + "/b"},
      {"fs.copy",
       {{"from", R + "/a.txt"}, {"to", R + "/c.txt"}},
       "Copy: " + R + "/a.txt \u2192 " + R + "/c.txt"},
      {"fs.delete", {{"path", R + "/a.txt"}}, "Delete: " + R + "/a.txt"},
      {"fs.mkdir", {{"path", R + "/../escape"}}, "Create directory: " + R + "/../escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.params.dump());
    approver_->refuse_next(
        NodeError::permission_denied("User denied operation '" + c.command + "'"));
    const auto before = snapshot(base_);
    auto r = call(c.command, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NodeError::permission_denied("User denied operation '" + c.command + "'"));
    EXPECT_EQ(approver_->asked().back(), (std::pair{c.command, c.description}));
    EXPECT_EQ(snapshot(base_), before);
  }
  auto missing = call("fs.write", {{"content", "x"}});
  EXPECT_EQ(error_text(missing), "Missing 'path' parameter");
  EXPECT_EQ(approver_->asked().back(),
            (std::pair<std::string, std::string>{"fs.write", "Write file: ?"}));
}

TEST_F(HandlerTest, ReadMethodsNeverAsk) {
  write_file(root_ / "r.txt", std::string(1 << 20, 'r'));
  for (const char* command : {"fs.read", "fs.list", "fs.stat", "fs.tree"}) {
    auto r = call(
        command,
        {{"path",
          (root_ /
           (std::string(command) == "fs.read" || std::string(command) == "fs.stat" ? "r.txt" : ""))
              .native()}});
    EXPECT_TRUE(r) << command << ": " << error_text(r);
  }
  EXPECT_TRUE(call("fs.search", {{"path", root_.native()}, {"pattern", "r"}}));
  EXPECT_TRUE(approver_->asked().empty());
}

TEST_F(HandlerTest, ApprovedWriteThenReadBack) {
  auto w = call("fs.write", {{"path", (root_ / "w.txt").native()}, {"content", "written"}});
  ASSERT_TRUE(w) << error_text(w);
  auto r = call("fs.read", {{"path", "file://" + (root_ / "w.txt").native()}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["content"], "written");
  EXPECT_EQ(approver_->asked().size(), 1u);
}

TEST_F(HandlerTest, PanicsInTheBlockingTaskBecomeInternalErrors) {
  auto r = run_task(run_fs_blocking([]() -> CommandResult { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::internal("fs task panicked: boom"));
  auto other = run_task(run_fs_blocking([]() -> CommandResult { throw 42; }));
  EXPECT_EQ(other.error(), NodeError::internal("fs task panicked: non-string panic"));
}

std::shared_ptr<FsPolicyState> policy_of(const DomainFactory& factory, DomainLoan loan) {
  auto handler = std::dynamic_pointer_cast<TableHandler<FsPolicyState>>(factory.build(loan));
  return handler ? handler->domain() : nullptr;
}

TEST(FilesystemDomain, ServesThePolicyTheConfigurationLends) {
  auto factory = filesystem_domain();
  // A lent policy is the one every configuration's handler shares.
  DomainLoan loan;
  loan.paths = FsPolicyState::from_allowed_dirs({"/a"});
  EXPECT_EQ(policy_of(*factory, loan), loan.paths);
  EXPECT_EQ(policy_of(*factory, loan), loan.paths);
  // Without one, no path is allowed.
  auto none = policy_of(*factory, DomainLoan{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->allowed_dirs()->empty());
}

TEST_F(HandlerTest, ServesEveryMethodThroughTheDispatcher) {
  CommandDispatcher dispatcher;
  auto handler = std::make_shared<TableHandler<FsPolicyState>>(policy(), fs_table(), approver_);
  dispatcher.register_handler(handler);
  EXPECT_EQ(dispatcher.size(), 10u);
  for (const auto& name : handler->commands()) EXPECT_EQ(dispatcher.find(name), handler) << name;
  write_file(root_ / "d.txt", "via dispatcher");
  auto found = dispatcher.lookup("fs.read");
  ASSERT_TRUE(found);
  InvokeRequest request;
  request.id = "1";
  request.command = "fs.read";
  request.params = {{"path", (root_ / "d.txt").native()}};
  auto r = run_task((*found)->handle(std::move(request), pelto::async::CancellationToken()));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["content"], "via dispatcher");
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
