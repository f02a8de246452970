#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_bridge/browser_bridge_domain.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::browser_bridge {
namespace {

using nlohmann::json;
using pelto::test::eventually;
using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->clock = clock_;
    DomainLoan loan;
    loan.app = app_;
    loan.retained = state_;
    handler_ = browser_bridge_domain()->build(loan);
  }

  struct Call {
    std::mutex mu;
    std::optional<CommandResult> result;
  };
  std::shared_ptr<Call> call(std::string method, json params = json::object(),
                             pelto::async::CancellationToken token = {}) {
    auto out = std::make_shared<Call>();
    handles_.push_back(pelto::async::spawn(
        runtime_.executor(),
        [](std::shared_ptr<CommandHandler> h, std::string m, json p,
           pelto::async::CancellationToken t, std::shared_ptr<Call> o) -> pelto::async::Task<void> {
          InvokeRequest request;
          request.command = std::move(m);
          request.params = std::move(p);
          auto op = h->handle(std::move(request), t);
          auto r = co_await std::move(op);
          std::lock_guard lock(o->mu);
          o->result = std::move(r);
        }(handler_, std::move(method), std::move(params), token, out),
        "bridge"));
    return out;
  }
  CommandResult result(const std::shared_ptr<Call>& c) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(c->mu);
      return c->result.has_value();
    }));
    std::lock_guard lock(c->mu);
    return c->result.value_or(std::unexpected(NodeError::internal("never ended")));
  }
  // The request_id of the n-th request the pages received.
  std::string request_id(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return app_->emitted().size() > n; }));
    return app_->emitted().at(n).payload["request_id"].get<std::string>();
  }
  std::size_t pending() {
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
  }

  pelto::async::Runtime runtime_{2};
  std::shared_ptr<pelto::test::ManualClock> clock_ = std::make_shared<pelto::test::ManualClock>();
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<BrowserBridgeState> state_ = std::make_shared<BrowserBridgeState>();
  std::shared_ptr<CommandHandler> handler_;
  std::vector<pelto::async::TaskHandle> handles_;
};

TEST_F(Bridge, ServesTheSevenMethodsThroughThePages) {
  EXPECT_EQ(
      handler_->commands(),
      (std::vector<std::string>{"pelto.transfer.p2p.negotiate", "pelto.transfer.p2p.sendChunk",
                                "pelto.transfer.p2p.close", "camera.list", "camera.snap",
                                "camera.clip", "location.get"}));
  auto c = call("camera.list", {{"facing", "front"}});
  auto id = request_id(0);
  auto emitted = app_->emitted().at(0);
  EXPECT_EQ(emitted.event, "node-runtime:browser-request");
  EXPECT_EQ(
      emitted.payload.dump(),
      R"({"request_id":")" + id + R"(","capability":"camera.list","params":{"facing":"front"}})");
  EXPECT_EQ(id.size(), 36u);
  browser_bridge_respond(*state_, {{"request_id", id}, {"result", {{"x", 1}}}});
  EXPECT_EQ(result(c), CommandResult(json{{"x", 1}}));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Bridge, AnswersMapToResultsAndErrors) {
  struct Case {
    json answer;  // request_id added
    CommandResult expected;
  } cases[] = {
      {json::object(), json(nullptr)},
      {{{"result", nullptr}}, json(nullptr)},
      {{{"result", 5}, {"error", "denied"}}, std::unexpected(NodeError::browser_bridge("denied"))},
      {{{"result", "s"}, {"other", 1}}, json("s")},
  };
  std::size_t n = 0;
  for (const auto& row : cases) {
    auto c = call("location.get");
    json answer = row.answer;
    answer["request_id"] = request_id(n++);
    browser_bridge_respond(*state_, answer);
    EXPECT_EQ(result(c), row.expected) << row.answer;
  }
}

TEST_F(Bridge, ConcurrentCallsGetOnlyTheirOwnAnswers) {
  // The second call starts once the first has reached the pages, so their ids are in order.
  auto a = call("camera.snap");
  auto first = request_id(0);
  auto b = call("camera.snap");
  auto second = request_id(1);
  EXPECT_NE(first, second);
  browser_bridge_respond(*state_, {{"request_id", second}, {"result", "b"}});
  browser_bridge_respond(*state_, {{"request_id", first}, {"result", "a"}});
  EXPECT_EQ(result(a), CommandResult(json("a")));
  EXPECT_EQ(result(b), CommandResult(json("b")));
}

TEST_F(Bridge, UnansweredCallsTimeOutAndLateAnswersAreLogged) {
  auto snap = call("camera.snap");
  auto snap_id = request_id(0);
  auto where = call("location.get");
  request_id(1);
  ASSERT_TRUE(eventually([&] { return clock_->sleeps() >= 2; }));
  clock_->advance(30s);
  EXPECT_EQ(result(where), CommandResult(std::unexpected(NodeError::timeout(
                               "Browser bridge request 'location.get' timed out after 30s"))));
  clock_->advance(30s);
  EXPECT_EQ(result(snap), CommandResult(std::unexpected(NodeError::timeout(
                              "Browser bridge request 'camera.snap' timed out after 60s"))));
  EXPECT_EQ(pending(), 0u);
  pelto::log::Capture capture;
  browser_bridge_respond(*state_, {{"request_id", snap_id}, {"result", 1}});
  EXPECT_TRUE(capture.contains("Received browser bridge response for unknown request: " + snap_id));
}

TEST_F(Bridge, AbandonedOrFailedCallsLeaveNoEntry) {
  pelto::async::CancellationToken token;
  auto c = call("camera.clip", json::object(), token);
  request_id(0);
  EXPECT_EQ(pending(), 1u);
  token.cancel();
  EXPECT_FALSE(result(c));
  EXPECT_TRUE(eventually([&] { return pending() == 0; }));

  app_->fail_emit("no pages");
  auto failed = call("camera.list");
  EXPECT_EQ(result(failed), CommandResult(std::unexpected(NodeError::browser_bridge(
                                "Failed to emit browser request: no pages"))));
  EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace pelto::node_runtime::browser_bridge
