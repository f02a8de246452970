#include "node_runtime/gateway/node_events.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/async/reply_slot.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/gateway_connection.hpp"
#include "node_runtime/node_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeLink;
namespace async = pelto::async;

pelto::json::Value value(std::string_view text) {
  auto v = pelto::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : pelto::json::Value{};
}

TEST(NodeInfoRead, ObjectAndArrayForms) {
  auto full = read_node_info(value(
      R"({"nodeId":"n1","displayName":"Mac","platform":"darwin","version":"1","caps":["screen"],
          "paired":true,"connected":null,"extra":5})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->node_id, "n1");
  EXPECT_EQ(full->display_name, "Mac");
  EXPECT_EQ(full->platform, "darwin");
  EXPECT_EQ(full->version, "1");
  EXPECT_EQ(full->caps, (std::vector<std::string>{"screen"}));
  EXPECT_FALSE(full->commands);
  EXPECT_TRUE(full->paired);
  EXPECT_FALSE(full->connected);

  auto array = read_node_info(
      value(R"(["n2",null,"linux",null,null,null,null,null,null,null,null,false,true])"));
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->node_id, "n2");
  EXPECT_EQ(array->platform, "linux");
  EXPECT_TRUE(array->connected);

  struct Bad {
    const char* text;
    const char* error;
  };
  const std::vector<Bad> bad = {
      {R"({"displayName":"x"})", "missing field `nodeId`"},
      {R"({"nodeId":"a","nodeId":"b"})", "duplicate field `nodeId`"},
      {R"({"nodeId":"a","caps":"screen"})", "invalid type"},
      {R"({"nodeId":"a","paired":"yes"})", "invalid type"},
      {R"(["n3","x"])", "invalid length 2"},
      {R"("n4")", "invalid type"},
  };
  for (const auto& row : bad) {
    auto r = read_node_info(value(row.text));
    ASSERT_FALSE(r) << row.text;
    EXPECT_NE(r.error().message.find(row.error), std::string::npos) << r.error().message;
  }
}

TEST(NodeEvent, ForwardsOnlyItsOwnAvatarWithoutAvatarId) {
  async::Runtime rt(2);
  auto link = std::make_shared<FakeLink>();
  pelto::log::Capture capture;
  rt.block_on(send_node_event(R"({"avatarId":"other","kind":"x"})", "me", link));
  rt.block_on(send_node_event(R"({"kind":"x"})", "me", link));
  rt.block_on(send_node_event(R"({"avatarId":7})", "me", link));
  rt.block_on(send_node_event(R"(["me"])", "me", link));
  EXPECT_TRUE(link->sent().empty());

  rt.block_on(send_node_event("{not json", "me", link));
  EXPECT_TRUE(capture.contains("send-node-event: failed to parse payload: "));

  rt.block_on(send_node_event(R"({"avatarId":"me","event":"chat.typing","payload":{"on":true}})",
                              "me", link));
  const auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "req");
  EXPECT_EQ(sent[0]["method"], "node.event");
  EXPECT_EQ(sent[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(sent[0]["params"], (json{{"event", "chat.typing"}, {"payload", {{"on", true}}}}));
  EXPECT_TRUE(capture.contains("send-node-event: forwarded to gateway"));

  link->fail_sends(true);
  rt.block_on(send_node_event(R"({"avatarId":"me"})", "me", link));
  EXPECT_TRUE(capture.contains("send-node-event: failed to send: WebSocket sink not available"));
}

// Drives node_list_request against a FakeLink with short timings.
struct ListFixture {
  async::Runtime rt{2};
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::atomic<int> rebuilds{0};
  std::shared_ptr<TrayStatus> menu = std::make_shared<TrayStatus>([this] { ++rebuilds; });
  NodeListTimings timings{20ms, 150ms, 60ms};
  async::TaskHandle task;

  void start(std::weak_ptr<NodeRuntime> runtime = {}) {
    task = async::spawn(rt.executor(),
                        node_list_request(link, "me", std::move(runtime), menu, timings),
                        "test node.list");
  }
  ~ListFixture() {
    task.cancel();
    task.wait_for(2s);
  }
  // Waits for the n-th request (1-based) and returns its id.
  std::string request(std::size_t n) {
    EXPECT_TRUE(link->wait_sent(n, 3s));
    auto frame = link->sent().at(n - 1);
    EXPECT_EQ(frame, (json{{"type", "req"}, {"id", frame["id"]}, {"method", "node.list"}}));
    return frame["id"].get<std::string>();
  }
  bool wait_rebuilds(int n) {
    return pelto::test::eventually([&] { return rebuilds.load() >= n; });
  }
};

bool reply_when_waiting(FakeLink& link, const std::string& id, json value) {
  return pelto::test::eventually([&] { return link.reply(id, value); });
}

TEST(NodeList, FeedsTheMenuAndRebuildsOnlyOnChange) {
  ListFixture f;
  pelto::log::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  f.start();
  auto first = f.request(1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
  ASSERT_TRUE(reply_when_waiting(
      *f.link, first,
      json{
          {"nodes", json::array({{{"platform", "x"}}, {{"nodeId", "a"}, {"displayName", "A"}}})}}));
  ASSERT_TRUE(f.wait_rebuilds(1));
  ASSERT_EQ(f.menu->devices().size(), 1u);
  EXPECT_EQ(f.menu->devices()[0].node_id, "a");

  const auto at_first = std::chrono::steady_clock::now();
  auto second = f.request(2);
  EXPECT_GE(std::chrono::steady_clock::now() - at_first, 50ms);  // the next tick, not at once
  ASSERT_TRUE(reply_when_waiting(
      *f.link, second, json{{"nodes", json::array({{{"nodeId", "a"}, {"displayName", "A"}}})}}));

  auto third = f.request(3);
  EXPECT_EQ(f.rebuilds.load(), 1);  // the equal list did not rebuild
  ASSERT_TRUE(reply_when_waiting(*f.link, third, json{{"nodes", json::array()}}));
  ASSERT_TRUE(f.wait_rebuilds(2));
  EXPECT_TRUE(f.menu->devices().empty());

  auto fourth = f.request(4);
  ASSERT_TRUE(reply_when_waiting(*f.link, fourth, json{{"error", {{"code", "NOPE"}}}}));
  auto fifth = f.request(5);  // no answer: gives up after the wait and asks again
  (void)fifth;
  f.request(6);
  EXPECT_TRUE(capture.contains(R"(node.list request failed: {"error":{"code":"NOPE"}})"));
  EXPECT_TRUE(capture.contains("node.list request timed out"));
  EXPECT_EQ(f.link->forgotten().size(), 1u);
  EXPECT_EQ(f.rebuilds.load(), 2);
}

TEST(NodeList, EndsWhenSendingFails) {
  ListFixture f;
  pelto::log::Capture capture;
  f.link->fail_sends(true);
  f.start();
  EXPECT_TRUE(f.task.wait_for(2s));
  EXPECT_TRUE(capture.contains("Failed to send node.list request: WebSocket sink not available"));
  EXPECT_EQ(f.link->forgotten().size(), 1u);
}

TEST(NodeList, OnlyThePrimaryAvatarChangesTheMenu) {
  ListFixture f;
  auto runtime = NodeRuntime::create();
  f.rt.block_on([](std::shared_ptr<NodeRuntime> rt) -> async::Task<void> {
    auto primary = co_await rt->primary_avatar().lock();
    *primary = "someone-else";
  }(runtime));
  f.menu->set_menu_devices({NodeInfo{"old", std::nullopt, std::nullopt, false, false}});
  f.start(runtime);
  auto id = f.request(1);
  ASSERT_TRUE(reply_when_waiting(*f.link, id, json{{"nodes", json::array()}}));
  f.request(2);
  ASSERT_EQ(f.menu->devices().size(), 1u);
  EXPECT_EQ(f.menu->devices()[0].node_id, "old");
}

TEST(SessionLinkTable, RefusesRequestsBeyondItsBound) {
  async::Runtime rt(1);
  auto ctx = std::make_shared<ConnectionContext>(NodeConfig{}, std::filesystem::path(), nullptr);
  auto link = context_link(ctx);
  auto expect = [&](std::string id) {
    return rt.block_on(link->expect_response(std::move(id), async::ReplySlot<json>()));
  };
  for (std::size_t i = 0; i < kMaxPendingRequests; ++i) ASSERT_TRUE(expect(std::to_string(i)));
  EXPECT_FALSE(expect("one-too-many"));
  EXPECT_TRUE(expect("0"));  // a waiting id takes a new slot in its own place
  rt.block_on(link->forget_response("1"));
  EXPECT_TRUE(expect("now-there-is-room"));
  const auto size = rt.block_on([](ContextPtr c) -> async::Task<std::size_t> {
    co_return (co_await c->pending_requests.lock())->size();
  }(ctx));
  EXPECT_EQ(size, kMaxPendingRequests);
}

}  // namespace
}  // namespace pelto::node_runtime
