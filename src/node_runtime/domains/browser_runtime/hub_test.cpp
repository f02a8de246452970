#include "node_runtime/domains/browser_runtime/hub.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "tests/support/node_runtime/domains/browser_runtime/hub_test_support.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"

namespace pelto::node_runtime::browser_runtime::test {
namespace {

using nlohmann::json;
using pelto::test::eventually;
using pelto::test::WsTestClient;

class Hub : public HubFixture {};

TEST_F(Hub, UpgradeNeedsTheExactPathAndAnAllowedOrigin) {
  struct Case {
    std::string target;
    std::string origin;
    unsigned status;  // 0: upgraded
  } cases[] = {
      {"/browser-link?x=1", companion_origin(), 0},
      {"/browser-link", companion_origin() + "/", 0},
      {"/browser-link", "chrome-extension://" + std::string(kSecondChannelExtensionId), 0},
      {"/browser-link/", companion_origin(), 404},
      {"/other", companion_origin(), 404},
      {"/browser-link", "", 403},
      {"/browser-link", "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 403},
      {"/browser-link", "https://example.com", 403},
      {"/browser-link", companion_origin() + "\xc3\xa9", 403},
  };
  for (const auto& c : cases) {
    WsTestClient client;
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    auto r = client.connect(url(c.target), {}, headers);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.target << " " << c.origin;
    } else {
      ASSERT_FALSE(r) << c.target << " " << c.origin;
      EXPECT_EQ(r.error().http_status, c.status) << c.target << " " << c.origin;
    }
  }
}

TEST_F(Hub, SilenceAfterTheUpgradeIsRefusedWhenTheHelloTimeRunsOut) {
  auto client = connect();
  clock_->advance_after(1, std::chrono::milliseconds(5000));
  ASSERT_TRUE(client->connection().wait_closed());
  EXPECT_EQ(client->connection().close_code(), 4001);
  EXPECT_EQ(client->connection().close_reason(), "expected hello");
  EXPECT_EQ(link_count(), 0u);
}

TEST_F(Hub, HelloChecksInOrderAndRefusesWith4001) {
  const std::string id129(129, 'b');
  struct Case {
    json hello;
    std::string reason;
  } cases[] = {
      {json("not an object"), "expected hello"},
      {hello("x", {{"type", "HELLO"}}), "expected hello"},
      // The token is checked before the version.
      {hello("x", {{"token", "00"}, {"protocolVersion", 0}}), "bad token"},
      {hello("x", {{"token", 5}}), "bad token"},
      {hello("x", {{"protocolVersion", 0}}), "protocol version too old"},
      {hello("x", {{"protocolVersion", -1}}), "protocol version too old"},
      {hello("x", {{"protocolVersion", 1.5}}), "protocol version too old"},
      {hello("x", {{"protocolVersion", "1"}}), "protocol version too old"},
      {hello(id129), "missing browserId"},
      {hello(""), "missing browserId"},
      {hello("x", {{"browserId", 7}}), "missing browserId"},
  };
  for (const auto& c : cases) {
    auto client = connect();
    client->connection().send(c.hello.is_string() ? c.hello.get<std::string>() : c.hello.dump());
    ASSERT_TRUE(client->connection().wait_closed()) << c.hello;
    EXPECT_EQ(client->connection().close_code(), 4001) << c.hello;
    EXPECT_EQ(client->connection().close_reason(), c.reason) << c.hello;
  }
  EXPECT_EQ(link_count(), 0u);
  std::lock_guard lock(hub_->state_mutex());
  EXPECT_FALSE(hub_->state().ever_connected);
}

TEST_F(Hub, AcceptedHellosAreStoredWithTheirFields) {
  const std::string id128(128, 'a');
  std::string label300;
  for (int i = 0; i < 300; ++i) label300 += "\xc3\xa9";  // two bytes each
  auto a = link(id128, {{"protocolVersion", 2}, {"label", label300}, {"extensionVersion", 3}});
  auto b = link("b", {{"label", "Work"}, {"extensionVersion", "1.2.0"}});
  std::lock_guard lock(hub_->state_mutex());
  const auto* first = find_link(hub_->state(), id128);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->protocol_version, 2u);
  EXPECT_EQ(first->label.size(), 400u);
  EXPECT_EQ(first->extension_version, "");
  EXPECT_EQ(first->connected_at, 1000u);
  EXPECT_EQ(first->last_active_at, 1000u);
  const auto* second = find_link(hub_->state(), "b");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->protocol_version, 1u);
  EXPECT_EQ(second->label, "Work");
  EXPECT_EQ(second->extension_version, "1.2.0");
  EXPECT_NE(first->conn_id, second->conn_id);
  EXPECT_TRUE(hub_->state().ever_connected);
}

TEST_F(Hub, WelcomeAndBadgeComeFirstThenPingsArePonged) {
  hub_->set_unread(4);
  auto client = connect();
  auto& c = client->connection();
  c.send_json(hello("p"));
  EXPECT_EQ(c.recv(), R"({"hostVersion":"5.34.0","protocolVersion":1,"type":"welcome"})");
  EXPECT_EQ(c.recv(), R"({"type":"badge","unread":4})");
  c.send_json({{"type", "ping"}, {"at", 123}});
  EXPECT_EQ(c.recv(), R"({"at":123,"type":"pong"})");
  c.send_json({{"type", "ping"}});
  EXPECT_EQ(c.recv(), R"({"at":null,"type":"pong"})");
  // Unparsable and unknown messages are ignored; the link stays.
  c.send("{");
  c.send_json({{"type", "mystery"}});
  c.send_json({{"type", "ping"}, {"at", "s"}});
  EXPECT_EQ(c.recv(), R"({"at":"s","type":"pong"})");
}

TEST_F(Hub, UnreadBadgeReachesEveryLinkOnlyWhenItChanges) {
  auto a = link("a");
  auto b = link("b");
  hub_->set_unread(0);  // unchanged: nothing sent
  hub_->set_unread(9);
  for (auto* client : {a.get(), b.get()}) {
    EXPECT_EQ(client->connection().recv(), R"({"type":"badge","unread":9})");
  }
  hub_->set_unread(9);
  a->connection().send_json({{"type", "ping"}, {"at", 1}});
  EXPECT_EQ(a->connection().recv(), R"({"at":1,"type":"pong"})");
}

class HubWithSmallOutbox : public HubFixture {
 protected:
  HubWithSmallOutbox() { outbox_bound_ = {16, 256 * 1024}; }
};

// An extension that stops reading leaves frames waiting in its link's outbox once the socket's
// buffers are full; they pile up to the bound and no further, and the push that finds the
// outbox full closes the link, saying why.
TEST_F(HubWithSmallOutbox, ALinkWhoseExtensionNeverReadsIsClosedAtItsOutboxBound) {
  pelto::log::Capture capture;
  auto client = link("stalled");
  client->connection().pause_reading(true);
  const std::string frame(16 * 1024, 'x');
  std::size_t most_frames = 0;
  std::size_t most_bytes = 0;
  // At most 64 MiB: far more than loopback buffers take before the outbox has to hold frames.
  for (int i = 0; i < 4096 && linked("stalled"); ++i) {
    hub_->send_to_all_links(frame);
    std::lock_guard lock(hub_->state_mutex());
    if (BrowserLink* l = find_link(hub_->state(), "stalled")) {
      most_frames = std::max(most_frames, l->sender->size());
      most_bytes = std::max(most_bytes, l->sender->bytes());
    }
  }
  EXPECT_TRUE(eventually([&] { return !linked("stalled"); }));
  EXPECT_EQ(most_frames, 16u);
  EXPECT_LE(most_bytes, 256u * 1024);
  EXPECT_TRUE(
      capture.contains("[browser_runtime] closing the link to stalled: its outbox is full"));
  EXPECT_TRUE(capture.contains("[browser_runtime] extension disconnected: stalled"));
}

TEST_F(Hub, ASecondLinkForTheSameBrowserReplacesTheFirst) {
  auto events = hub_->events().subscribe();
  pelto::log::Capture capture;
  auto first = link("same");
  pelto::async::ReplySlot<json> waiting;
  {
    std::lock_guard lock(hub_->state_mutex());
    find_link(hub_->state(), "same")->pending.emplace("r1", waiting);
  }
  std::uint64_t first_conn = 0;
  {
    std::lock_guard lock(hub_->state_mutex());
    first_conn = find_link(hub_->state(), "same")->conn_id;
  }
  auto second = link("same", {{"label", "new"}});
  ASSERT_TRUE(first->connection().wait_closed());
  EXPECT_EQ(first->connection().close_code(), 4002);
  EXPECT_EQ(first->connection().close_reason(), "replaced");
  // The old link's waiter learns at once.
  auto got = runtime_.block_on(waiting.wait());
  EXPECT_FALSE(got.has_value());
  // The old session's end removes, publishes and logs nothing.
  second->connection().send_json({{"type", "event"}, {"v", 1}, {"event", "marker"}});
  auto next = runtime_.block_on(events->recv());
  ASSERT_TRUE(std::holds_alternative<HubEvent>(next));
  EXPECT_EQ(std::get<HubEvent>(next).frame["event"], "marker");
  EXPECT_EQ(capture.count("extension disconnected"), 0u);
  std::lock_guard lock(hub_->state_mutex());
  auto* now = find_link(hub_->state(), "same");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now->conn_id, first_conn);
  EXPECT_EQ(now->label, "new");
}

TEST_F(Hub, TheIdleLimitDropsALinkAndPublishesItsLoss) {
  auto events = hub_->events().subscribe();
  pelto::log::Capture capture;
  auto client = link("quiet");
  // The hello wait and the first idle wait have begun.
  clock_->advance_after(2, std::chrono::milliseconds(45000));
  ASSERT_TRUE(eventually([&] { return !linked("quiet"); }));
  auto lost = runtime_.block_on(events->recv());
  ASSERT_TRUE(std::holds_alternative<HubEvent>(lost));
  EXPECT_EQ(std::get<HubEvent>(lost).browser_id, "quiet");
  EXPECT_EQ(std::get<HubEvent>(lost).frame.dump(),
            R"({"event":"runtime.disconnected","payload":{},"type":"event","v":1})");
  EXPECT_TRUE(capture.contains("[browser_runtime] quiet went silent"));
  EXPECT_TRUE(eventually([&] { return capture.contains("extension disconnected: quiet"); }));
  EXPECT_TRUE(client->connection().wait_closed());
}

TEST_F(Hub, OnlyVersionedEventsAreForwardedAndVersionedResponsesWin) {
  auto events = hub_->events().subscribe();
  auto client = link("e");
  auto& c = client->connection();
  c.send_json({{"type", "event"}, {"event", "tab.updated"}});
  c.send_json({{"type", "event"}, {"v", 2}, {"event", "tab.updated"}});
  c.send_json({{"type", "event"}, {"v", 1}, {"event", 5}});
  json forwarded{{"type", "event"}, {"v", 1}, {"event", "tab.updated"}, {"tabId", 3}};
  c.send_json(forwarded);
  auto got = runtime_.block_on(events->recv());
  ASSERT_TRUE(std::holds_alternative<HubEvent>(got));
  EXPECT_EQ(std::get<HubEvent>(got).frame, forwarded);

  pelto::async::ReplySlot<json> versioned, envelope;
  {
    std::lock_guard lock(hub_->state_mutex());
    auto* l = find_link(hub_->state(), "e");
    l->pending.emplace("id1", versioned);
    l->pending.emplace("r2", envelope);
  }
  clock_->advance(std::chrono::milliseconds(4000));  // the epoch reads 5000
  json both{{"type", "response"}, {"v", 1}, {"id", "id1"}, {"response", {{"requestId", "r2"}}}};
  c.send_json(both);
  EXPECT_EQ(runtime_.block_on(versioned.wait()), std::optional<json>(both));
  c.send_json({{"type", "response"}, {"response", {{"requestId", "r2"}, {"ok", true}}}});
  EXPECT_EQ(runtime_.block_on(envelope.wait()),
            std::optional<json>(json{{"requestId", "r2"}, {"ok", true}}));
  std::lock_guard lock(hub_->state_mutex());
  EXPECT_EQ(find_link(hub_->state(), "e")->last_active_at, 5000u);
  EXPECT_TRUE(find_link(hub_->state(), "e")->pending.empty());
}

TEST_F(Hub, ForwarderEmitsEventsAndReportsWhatAStalledOneLost) {
  auto app = std::make_shared<RecordingAppHandle>();
  auto receiver = hub_->events().subscribe();
  for (int i = 0; i < 70; ++i) {
    EXPECT_TRUE(hub_->events().publish(HubEvent{"b", json{{"n", i}}}));
  }
  pelto::log::Capture capture;
  auto forwarding =
      pelto::async::spawn(runtime_.executor(), forward_extension_events(app, receiver), "fwd");
  ASSERT_TRUE(eventually([&] { return app->emitted().size() == 64; }));
  EXPECT_EQ(capture.count("[browser_runtime] skipped 6 stale extension events"), 1u);
  auto first = app->emitted().front();
  EXPECT_EQ(first.event, "browser-extension-event");
  EXPECT_EQ(first.payload.dump(), R"({"browserId":"b","frame":{"n":6}})");
  app->fail_emit("window gone");
  (void)hub_->events().publish(HubEvent{"b", json{{"n", 99}}});
  EXPECT_TRUE(eventually([&] { return capture.contains("extension event delivery failed"); }));
  forwarding.cancel();
}

}  // namespace
}  // namespace pelto::node_runtime::browser_runtime::test
