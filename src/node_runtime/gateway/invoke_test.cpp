#include "node_runtime/gateway/invoke.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "common/async/runtime.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeLink;
using testing::TestDomain;
namespace async = pelto::async;

json parse(std::string_view text) {
  auto j = pelto::json::parse_nlohmann(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : json();
}

TEST(InvokeParse, Table) {
  struct Row {
    const char* payload;
    const char* fallback;
    const char* id;
    json params;
    std::optional<std::uint64_t> timeout;
  };
  const std::vector<Row> rows = {
      {R"({"id":"a","paramsJSON":"{\"x\":1}","params":{"y":2}})", "", "a", {{"x", 1}}, {}},
      {R"({"id":"a","paramsJSON":"{oops","params":{"y":2}})", "", "a", nullptr, {}},
      {R"({"id":"a","paramsJSON":{},"params":{"y":2}})", "", "a", {{"y", 2}}, {}},
      {R"({"id":"a","paramsJSON":"[1,2]"})", "", "a", json::array({1, 2}), {}},
      {R"({"id":"a"})", "", "a", nullptr, {}},
      {R"({"id":7,"requestId":"r"})", "frame-1", "frame-1", nullptr, {}},
      {R"({"requestId":"r"})", "frame-1", "r", nullptr, {}},
      {R"({"requestId":5})", "frame-1", "frame-1", nullptr, {}},
      {R"({})", "frame-1", "frame-1", nullptr, {}},
      {R"({"id":"","requestId":"r"})", "frame-1", "", nullptr, {}},
      {R"({"id":"a","timeoutMs":1500})", "", "a", nullptr, 1500},
      {R"({"id":"a","timeoutMs":1500.0})", "", "a", nullptr, {}},
      {R"({"id":"a","timeoutMs":-1})", "", "a", nullptr, {}},
      {R"({"id":"a","timeoutMs":1e3})", "", "a", nullptr, {}},
      {R"({"id":"a","timeoutMs":0})", "", "a", nullptr, 0},
      {R"({"id":"a","timeoutMs":"1500"})", "", "a", nullptr, {}},
      {R"({"id":"a","timeoutMs":18446744073709551615})", "", "a", nullptr, 18446744073709551615ull},
      {R"("not an object")", "frame-1", "frame-1", nullptr, {}},
  };
  for (const auto& row : rows) {
    const auto r = invoke_request_parse(parse(row.payload), row.fallback);
    EXPECT_EQ(r.id, row.id) << row.payload;
    EXPECT_EQ(r.params, row.params) << row.payload;
    EXPECT_EQ(r.timeout_ms, row.timeout) << row.payload;
  }

  const auto full = invoke_request_parse(
      parse(R"({"id":"a","nodeId":"n","command":"fs.read","idempotencyKey":"k"})"), "");
  EXPECT_EQ(full.node_id, "n");
  EXPECT_EQ(full.command, "fs.read");
  EXPECT_EQ(full.idempotency_key, "k");
  const auto bare =
      invoke_request_parse(parse(R"({"nodeId":1,"command":2,"idempotencyKey":3})"), "");
  EXPECT_EQ(bare.node_id, "");
  EXPECT_EQ(bare.command, "");
  EXPECT_FALSE(bare.idempotency_key);
}

TEST(InvokeParse, InvalidParamsJsonIsLoggedWithoutItsText) {
  pelto::log::Capture capture;
  const std::string text = R"({"password":"hunter2",)";
  const auto r = invoke_request_parse(json{{"paramsJSON", text}}, "");
  EXPECT_TRUE(r.params.is_null());
  const std::string expected_start =
      "InvokeRequest: invalid paramsJSON (len=" + std::to_string(text.size()) + ") — ";
  bool found = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
    if (line.message.starts_with(expected_start)) {
      found = true;
      EXPECT_EQ(line.level, spdlog::level::err);
      EXPECT_GT(line.message.size(), expected_start.size());  // the parser's message follows
    }
  }
  EXPECT_TRUE(found);
}

struct Fixture {
  pelto::test::TempDir dir;
  async::Runtime rt{4};
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>();
  std::shared_ptr<AuditLogger> audit;
  std::shared_ptr<TestDomain> domain = std::make_shared<TestDomain>();
  long idle_domain_refs = 0;  // held by the fixture and the dispatcher alone

  Fixture() {
    dispatcher->register_handler(domain);
    idle_domain_refs = domain.use_count();
    audit = std::make_shared<AuditLogger>(dir.path());
    dispatcher->set_audit_logger(audit);
    dispatcher->set_rate_limiter(std::make_shared<RateLimiter>());
  }

  InvokeOutcome run(std::string command, json params, std::optional<std::uint64_t> timeout = {},
                    async::CancellationToken token = {}) {
    InvokeRequest r;
    r.id = "id-1";
    r.command = std::move(command);
    r.params = std::move(params);
    r.timeout_ms = timeout;
    auto outcome = rt.block_on(invoke_execute(std::move(r), token, dispatcher));
    EXPECT_TRUE(testing::audit_flushed(rt, *audit));
    return outcome;
  }
  std::size_t lines(std::string_view command) {
    return testing::audit_lines_for(audit->dir(), command);
  }
};

TEST(InvokeExecute, OutcomesAndAudit) {
  Fixture f;
  auto ok = f.run("test.echo", {{"x", 1}, {"token", "abc"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.payload, (json{{"x", 1}, {"token", "abc"}}));
  EXPECT_FALSE(ok.error);
  auto lines = testing::audit_lines(f.audit->dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["params"], (json{{"x", 1}, {"token", "[REDACTED: 3 bytes]"}}));
  EXPECT_EQ(lines[0]["success"], true);

  auto domain_timeout = f.run("test.fail", json::object());
  EXPECT_EQ(domain_timeout.error,
            (json{{"code", "EXEC_ERROR"}, {"message", "Timeout: took too long"}}));
  EXPECT_EQ(f.lines("test.fail"), 1u);

  auto thrown = f.run("test.throw", json::object());
  EXPECT_EQ(thrown.error, (json{{"code", "EXEC_ERROR"}, {"message", "Internal error: boom"}}));

  auto unknown = f.run("Test.echo", json::object());
  EXPECT_EQ(unknown.error,
            (json{{"code", "EXEC_ERROR"}, {"message", "Command not found: Test.echo"}}));
  EXPECT_EQ(f.lines("Test.echo"), 0u);
}

TEST(InvokeExecute, ZeroDeadlineLetsAReadyResultWin) {
  Fixture f;
  for (int i = 0; i < 20; ++i) {
    auto ready = f.run("test.echo", {{"i", i}}, 0);
    EXPECT_TRUE(ready.ok) << i;
  }
  auto waiting = f.run("test.sleep", {{"ms", 200}}, 0);
  EXPECT_EQ(waiting.error, (json{{"code", "TIMEOUT"}, {"message", "Command timed out after 0ms"}}));
}

TEST(InvokeExecute, DeadlineBeyondTheClockNeverFires) {
  Fixture f;
  auto r = f.run("test.sleep", {{"ms", 20}}, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.payload, (json{{"slept", 20}}));
}

TEST(InvokeExecute, DeadlineAndCancelAnswerWithoutWaitingForBlockedDomain) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  auto late = f.run("test.block", {{"ms", 800}}, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(late.error, (json{{"code", "TIMEOUT"}, {"message", "Command timed out after 100ms"}}));

  async::CancellationToken blocked;
  std::thread cancel_blocked([&f, blocked]() mutable {
    pelto::test::eventually([&] { return f.domain->waits_begun >= 2; });
    blocked.cancel();
  });
  const auto cancel_start = std::chrono::steady_clock::now();
  auto unblocked = f.run("test.block", {{"ms", 800}}, {}, blocked);
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_start, 600ms);
  cancel_blocked.join();
  EXPECT_EQ(unblocked.error,
            (json{{"code", "ABORTED"}, {"message", "node invoke cancelled by gateway"}}));

  // Once the abandoned domains do finish (each domain task holds the domain until it ends),
  // they still leave no audit line.
  ASSERT_TRUE(pelto::test::eventually([&] { return f.domain.use_count() == f.idle_domain_refs; }));
  EXPECT_EQ(f.lines("test.block"), 0u);
}

TEST(InvokeExecute, CancelledTokenAborts) {
  Fixture f;
  async::CancellationToken token;
  std::thread canceller([&f, token]() mutable {
    pelto::test::eventually([&] { return f.domain->waits_begun >= 1; });
    token.cancel();
  });
  auto aborted = f.run("test.sleep", {{"ms", 5000}}, {}, token);
  canceller.join();
  EXPECT_EQ(aborted.error,
            (json{{"code", "ABORTED"}, {"message", "node invoke cancelled by gateway"}}));
  EXPECT_EQ(f.lines("test.sleep"), 0u);

  // A domain that watches the token may finish first with its own text; either answer is ABORTED.
  async::CancellationToken second;
  std::thread later([&f, second]() mutable {
    pelto::test::eventually([&] { return f.domain->waits_begun >= 2; });
    second.cancel();
  });
  auto watched = f.run("test.watch", json::object(), {}, second);
  later.join();
  ASSERT_TRUE(watched.error);
  EXPECT_EQ((*watched.error)["code"], "ABORTED");
  const auto message = (*watched.error)["message"].get<std::string>();
  EXPECT_TRUE(message == "node invoke cancelled by gateway" ||
              message == "test.watch cancelled by node.invoke.cancel")
      << message;
}

TEST(InvokeExecute, NoDispatcherOrLimiter) {
  async::Runtime rt(2);
  InvokeRequest r;
  r.command = "fs.read";
  auto outcome = rt.block_on(invoke_execute(r, {}, nullptr));
  EXPECT_EQ(outcome.error,
            (json{{"code", "EXEC_ERROR"}, {"message", "Command not found: fs.read"}}));
}

TEST(InvokeResult, ParamsCarryPayloadAsJsonText) {
  InvokeOutcome ok{true, json{{"b", 1}, {"a", "x"}}, std::nullopt};
  EXPECT_EQ(pelto::json::dump(invoke_result_params("i", "n", ok)),
            R"({"id":"i","nodeId":"n","ok":true,"payloadJSON":"{\"a\":\"x\",\"b\":1}"})");
  InvokeOutcome bad{false, std::nullopt, json{{"code", "TIMEOUT"}, {"message", "m"}}};
  EXPECT_EQ(pelto::json::dump(invoke_result_params("", "", bad)),
            R"({"error":{"code":"TIMEOUT","message":"m"},"id":"","nodeId":"","ok":false})");
}

// The result frame written straight to text is the frame the request with those params dumps to.
TEST(InvokeResult, TheWrittenFrameIsTheDumpedRequest) {
  const InvokeOutcome outcomes[] = {
      {true, json{{"b", 1}, {"a", "x\"\n\u00e9"}, {"c", {1.5, nullptr, false}}}, std::nullopt},
      {true, json(nullptr), std::nullopt},
      {true, json("\x01 \xff text"), std::nullopt},
      {false, std::nullopt, json{{"code", "TIMEOUT"}, {"message", "Command \"x\" timed out"}}},
      {false, std::nullopt, std::nullopt},
  };
  for (const auto& outcome : outcomes) {
    for (const auto& [id, node] :
         {std::pair{"inv-1", "node-1"}, std::pair{"", ""}, std::pair{"q\"uote\\", "n\t\u00e9"}}) {
      const auto dumped = frame_to_json(
          GatewayReq{"frame-7", "node.invoke.result", invoke_result_params(id, node, outcome)});
      ASSERT_TRUE(dumped.has_value());
      EXPECT_EQ(invoke_result_text("frame-7", id, node, outcome), *dumped);
    }
  }
}

struct SiteFixture : Fixture {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<PendingInvokes> pending = std::make_shared<PendingInvokes>();
  InvokeSite site{link, dispatcher, pending, rt.executor(), {}};

  void invoke(std::string id, std::string command, json params) {
    InvokeRequest r;
    r.id = std::move(id);
    r.command = std::move(command);
    r.params = std::move(params);
    spawn_invoke(site, std::move(r));
  }
  // No invocation pending, and the audit lines of those that ran written.
  bool wait_idle(std::chrono::milliseconds timeout = 5s) {
    return pelto::test::eventually([&] { return pending->empty(); }, timeout) &&
           testing::audit_flushed(rt, *audit);
  }
};

// A second invocation under an id that is still in flight is refused at once: the gateway could
// not tell the two answers apart. The first goes on, and a cancel of the id reaches it.
TEST(InvokeSite, AnIdAlreadyInFlightIsRefusedAndTheFirstGoesOn) {
  for (const std::string id : {"dup", ""}) {
    SiteFixture f;
    f.invoke(id, "test.sleep", {{"ms", 10000}});
    f.invoke(id, "test.echo", json::object());
    ASSERT_TRUE(f.link->wait_sent(1));
    const auto refused = f.link->sent()[0];
    EXPECT_EQ(refused["params"]["id"], id);
    EXPECT_EQ(refused["params"]["ok"], false);
    EXPECT_EQ(refused["params"]["error"],
              (json{{"code", "EXEC_ERROR"},
                    {"message", "Validation failed: Invocation id '" + id +
                                    "' is already in flight; the running invocation goes on"}}));
    EXPECT_EQ(f.pending->size(), 1u);
    cancel_invoke(*f.pending, id);
    ASSERT_TRUE(f.link->wait_sent(2, 2s));
    const auto first = f.link->sent()[1];
    EXPECT_EQ(first["params"]["id"], id);
    EXPECT_EQ(first["params"]["error"]["code"], "ABORTED");
    EXPECT_TRUE(f.wait_idle());
    // Once it has ended, the id is free again.
    f.invoke(id, "test.echo", json::object());
    ASSERT_TRUE(f.link->wait_sent(3));
    EXPECT_EQ(f.link->sent()[2]["params"]["ok"], true);
  }
}

TEST(InvokeSite, CancelOfFinishedIdIsOnlyADebugLine) {
  SiteFixture f;
  pelto::log::Capture capture;
  f.invoke("done-1", "test.echo", json::object());
  ASSERT_TRUE(f.link->wait_sent(1));
  ASSERT_TRUE(f.wait_idle());
  cancel_invoke(*f.pending, "done-1");
  EXPECT_TRUE(capture.contains("Invoke cancel: id=done-1 not pending (already finished)"));
  for (const auto& line : capture.lines()) EXPECT_NE(line.message, "Invoke cancel: id=done-1");
}

TEST(InvokeSite, FailedSendIsLoggedAndEntryRemoved) {
  SiteFixture f;
  pelto::log::Capture capture;
  f.link->fail_sends(true);
  f.invoke("x", "test.echo", json::object());
  ASSERT_TRUE(f.link->wait_sent(1));
  EXPECT_TRUE(f.wait_idle());
  EXPECT_TRUE(testing::audit_lines_for(f.audit->dir(), "test.echo") == 1u);
  EXPECT_TRUE(pelto::test::eventually([&] {
    return capture.contains("Failed to send invoke result: WebSocket sink not available");
  }));
}

TEST(InvokeSite, FullTableRefusesUntilAnInvocationEnds) {
  SiteFixture f;
  f.pending = std::make_shared<PendingInvokes>(2);
  f.site.pending = f.pending;
  f.invoke("a", "test.watch", json::object());
  f.invoke("b", "test.watch", json::object());
  f.invoke("c", "test.echo", json::object());
  ASSERT_TRUE(f.link->wait_sent(1));
  const auto refused = f.link->sent()[0]["params"];
  EXPECT_EQ(refused["id"], "c");
  EXPECT_EQ(refused["error"],
            (json{{"code", "EXEC_ERROR"},
                  {"message",
                   "Execution failed: Too many invocations in flight (2); try again "
                   "later"}}));
  EXPECT_EQ(testing::audit_lines_for(f.audit->dir(), "test.echo"), 0u);
  EXPECT_EQ(f.pending->size(), 2u);

  cancel_invoke(*f.pending, "a");
  ASSERT_TRUE(f.link->wait_sent(2));
  ASSERT_TRUE(pelto::test::eventually([&] { return f.pending->size() <= 1; }));
  f.invoke("d", "test.echo", json::object());
  ASSERT_TRUE(f.link->wait_sent(3));
  EXPECT_EQ(f.link->sent()[2]["params"]["id"], "d");
  EXPECT_EQ(f.link->sent()[2]["params"]["ok"], true);
  cancel_invoke(*f.pending, "b");
  EXPECT_TRUE(f.wait_idle());
}

TEST(InvokeSite, ConcurrentInvocationsLeaveOneWholeLineEach) {
  SiteFixture f;
  constexpr int kCount = 200;
  const std::string pad(16 * 1024, 'p');
  for (int i = 0; i < kCount; ++i)
    f.invoke(std::to_string(i), "test.echo", {{"i", i}, {"pad", pad}});
  ASSERT_TRUE(f.link->wait_sent(kCount, 10s));
  ASSERT_TRUE(f.wait_idle());
  std::set<int> seen;
  const auto lines = testing::audit_lines(f.audit->dir());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  for (const auto& line : lines) {
    EXPECT_EQ(line["params"]["pad"], pad);
    seen.insert(line["params"]["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> answered;
  for (const auto& frame : f.link->sent())
    answered.insert(frame["params"]["id"].get<std::string>());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace pelto::node_runtime
