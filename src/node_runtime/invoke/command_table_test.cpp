#include "node_runtime/invoke/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "common/async/runtime.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using Kind = NodeError::Kind;
namespace async = pelto::async;
using testing::request_for;

// A domain object that counts the operations it ran and can hold one until released.
struct Counter {
  std::atomic<int> runs{0};
  async::CancellationToken gate;
};

struct Echo {
  std::string text;
  std::uint64_t count = 0;
};

NodeResult<Echo> read_echo(const MethodParams& p) {
  auto text = p.required_text("text");
  if (!text) return std::unexpected(text.error());
  return Echo{std::move(*text), p.count("count", 7)};
}

CommandResult echo_now(std::shared_ptr<Counter> counter, Echo echo, Invocation call) {
  ++counter->runs;
  return nlohmann::json{
      {"text", echo.text},
      {"count", echo.count},
      {"command", std::string(call.command)},
      {"timeoutMs", call.timeout_ms ? nlohmann::json(*call.timeout_ms) : nullptr}};
}

async::Task<CommandResult> wait_for_gate(std::shared_ptr<Counter> counter, NoParams, Invocation) {
  ++counter->runs;
  co_await counter->gate.cancelled();
  co_return nlohmann::json("gate opened");
}

std::string write_question(const MethodParams& p) { return "Write: " + p.describe("text"); }

const CommandTable<Counter>& table() {
  static const CommandTable<Counter> rows = {
      {"t.echo", read_echo, echo_now},
      {"t.wait", no_params, wait_for_gate},
      {"t.write", read_echo, echo_now, write_question},
  };
  return rows;
}

// Answers from a script and records every question.
class ScriptedApprover final : public SensitiveOperationApprover {
 public:
  async::Task<NodeResult<>> approve_sensitive_op(std::string operation,
                                                 std::string description) override {
    asked.emplace_back(std::move(operation), std::move(description));
    if (refusals.empty()) co_return NodeResult<>{};
    auto refusal = std::move(refusals.front());
    refusals.pop_front();
    co_return std::unexpected(std::move(refusal));
  }
  std::deque<NodeError> refusals;
  std::vector<std::pair<std::string, std::string>> asked;
};

class CommandTableTest : public ::testing::Test {
 protected:
  CommandResult call(InvokeRequest request, async::CancellationToken token = {}) {
    return rt_.block_on(handler_->handle(std::move(request), std::move(token)));
  }

  async::Runtime rt_{2};
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  std::shared_ptr<ScriptedApprover> approver_ = std::make_shared<ScriptedApprover>();
  std::shared_ptr<TableHandler<Counter>> handler_ =
      std::make_shared<TableHandler<Counter>>(counter_, table(), approver_);
};

TEST_F(CommandTableTest, TheTableIsTheDispatch) {
  EXPECT_EQ(handler_->commands(), (std::vector<std::string>{"t.echo", "t.wait", "t.write"}));
  auto r = call(request_for("t.echo", {{"text", "hi"}}, 1500));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (nlohmann::json{
                    {"text", "hi"}, {"count", 7}, {"command", "t.echo"}, {"timeoutMs", 1500}}));
  for (const char* miss : {"t.Echo", "t", "t.echo.x", ""}) {
    auto unknown = call(request_for(miss));
    ASSERT_FALSE(unknown) << miss;
    EXPECT_EQ(unknown.error(), NodeError::command_not_found(miss));
  }
  EXPECT_EQ(counter_->runs.load(), 1);
}

TEST_F(CommandTableTest, AReaderErrorIsTheAnswerAndNothingRuns) {
  for (const auto& params :
       {nlohmann::json(nullptr), nlohmann::json::array({"hi"}), nlohmann::json{{"text", 5}}}) {
    auto r = call(request_for("t.echo", params));
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error(), NodeError::validation_failed("Missing 'text' parameter"));
  }
  EXPECT_EQ(counter_->runs.load(), 0);
}

TEST_F(CommandTableTest, ARowThatAsksIsApprovedBeforeItsParamsAreRead) {
  approver_->refusals.push_back(NodeError::permission_denied("User denied operation 't.write'"));
  auto refused = call(request_for("t.write", {{"count", 2}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NodeError::permission_denied("User denied operation 't.write'"));
  auto missing = call(request_for("t.write", {{"count", 2}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NodeError::validation_failed("Missing 'text' parameter"));
  EXPECT_TRUE(call(request_for("t.write", {{"text", "x"}})));
  EXPECT_EQ(approver_->asked,
            (std::vector<std::pair<std::string, std::string>>{
                {"t.write", "Write: ?"}, {"t.write", "Write: ?"}, {"t.write", "Write: x"}}));
  EXPECT_EQ(counter_->runs.load(), 1);

  // Rows that do not ask never reach the approver; without one, asking rows fail.
  EXPECT_TRUE(call(request_for("t.echo", {{"text", "x"}})));
  EXPECT_EQ(approver_->asked.size(), 3u);
  TableHandler<Counter> unguarded(counter_, table());
  auto r = rt_.block_on(unguarded.handle(request_for("t.write", {{"text", "x"}}), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::internal("No approver for sensitive operations"));
}

TEST_F(CommandTableTest, TheTokenStopsAnyOperationAtOnce) {
  async::CancellationToken token;
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  auto task = async::spawn(
      rt_.executor(),
      [](std::shared_ptr<TableHandler<Counter>> h, async::CancellationToken t,
         std::promise<CommandResult> out) -> async::Task<void> {
        auto op = h->handle(request_for("t.wait"), std::move(t));
        out.set_value(co_await std::move(op));
      }(handler_, token, std::move(answer)),
      "wait");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (counter_->runs.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  token.cancel();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_EQ(r.error().message(), "t.wait cancelled by node.invoke.cancel");
  // A token already cancelled runs nothing.
  auto early = call(request_for("t.echo", {{"text", "x"}}), token);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "t.echo cancelled by node.invoke.cancel");
  EXPECT_EQ(counter_->runs.load(), 1);
}

TEST(PendingDomain, ListedCommandsAnswerNotImplemented) {
  static const CommandTable<PendingDomain> rows = {{"p.one", no_params, not_implemented},
                                                   {"p.two", no_params, not_implemented}};
  async::Runtime rt(2);
  TableHandler<PendingDomain> domain(std::make_shared<PendingDomain>(), rows);
  EXPECT_EQ(domain.commands(), (std::vector<std::string>{"p.one", "p.two"}));
  auto listed = rt.block_on(domain.handle(request_for("p.two", {{"any", 1}}), {}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), NodeError::execution_failed("p.two is not implemented yet"));
  auto other = rt.block_on(domain.handle(request_for("p.three"), {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), NodeError::command_not_found("p.three"));
}

TEST(MethodParams, LenientMembers) {
  const nlohmann::json params = {{"s", "text"},
                                 {"blank", " \u3000\t"},
                                 {"padded", "\u00a0 x y\n"},
                                 {"n", 42},
                                 {"neg", -1},
                                 {"f", 1.5},
                                 {"b", true},
                                 {"list", {"a", 1, "b"}},
                                 {"obj", {{"k", 1}}}};
  const MethodParams p(params);
  EXPECT_EQ(p.text("s"), "text");
  EXPECT_EQ(p.text("n"), std::nullopt);
  EXPECT_EQ(p.describe("s"), "text");
  EXPECT_EQ(p.describe("n"), "?");
  EXPECT_EQ(p.trimmed_text("padded"), "x y");
  EXPECT_EQ(p.trimmed_text("blank"), std::nullopt);
  EXPECT_EQ(p.count("n"), 42u);
  EXPECT_EQ(p.count("neg"), std::nullopt);
  EXPECT_EQ(p.count("f"), std::nullopt);
  EXPECT_EQ(p.count("s", 3), 3u);
  EXPECT_TRUE(p.flag("b", false));
  EXPECT_TRUE(p.flag("n", true));
  EXPECT_FALSE(p.flag("s", false));
  EXPECT_EQ(p.texts("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.texts("obj").empty());
  EXPECT_EQ(p.array("obj"), nullptr);
  ASSERT_TRUE(p.required("obj"));
  EXPECT_EQ(**p.required("obj"), (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(p.required("absent").error(),
            NodeError::validation_failed("Missing 'absent' parameter"));
  EXPECT_EQ(p.required_text("n").error(), NodeError::validation_failed("Missing 'n' parameter"));

  // Parameters that are not an object have no members at all.
  const nlohmann::json list = nlohmann::json::array({"s"});
  const MethodParams q(list);
  EXPECT_EQ(q.member("s"), nullptr);
  EXPECT_EQ(q.required_text("s").error(), NodeError::validation_failed("Missing 's' parameter"));
}

}  // namespace
}  // namespace pelto::node_runtime
