#include "tests/support/websocket/ws_server.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_test_client.hpp"

namespace pelto::test {
namespace {

using namespace std::chrono_literals;

class WsServerTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Connects a verifying client to `server` at `path`.
  std::expected<void, WsConnectError> connect(
      WsTestClient& client, WsServer& server, std::string_view path = "/",
      const std::map<std::string, std::string>& headers = {}) {
    std::filesystem::path ca_file;
    if (server.ca()) ca_file = server.ca()->write_ca_file(temp_path());
    return client.connect(server.url(path), ca_file, headers);
  }
  // Connects `client` and hands back the server's side of it, or null when either side failed.
  std::shared_ptr<WsPeer> connected_peer(WsTestClient& client, WsServer& server) {
    if (!connect(client, server)) return nullptr;
    return server.accept();
  }
};

TEST_P(WsServerTest, RoundTripAndUpgradeRequest) {
  WsServer server({.tls = GetParam()});
  EXPECT_EQ(server.url("/gw").substr(0, GetParam() ? 6 : 5), GetParam() ? "wss://" : "ws://");
  WsTestClient client;
  auto connected = connect(client, server, "/gw?device=1", {{"X-Token", "abc"}});
  ASSERT_TRUE(connected) << connected.error().message;
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(peer->request_path(), "/gw");
  EXPECT_EQ(peer->request_target(), "/gw?device=1");
  EXPECT_EQ(peer->request_headers()["x-token"], "abc");

  for (int i = 0; i < 50; ++i) client.send("m" + std::to_string(i));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(peer->recv(), "m" + std::to_string(i));

  std::string big(1 << 20, 'x');
  peer->send(big);
  peer->send_json({{"type", "hello"}, {"n", 1}});
  EXPECT_EQ(client.recv(), big);
  auto json = client.connection().recv_json();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["type"], "hello");
  EXPECT_EQ(peer->recv(50ms), std::nullopt);
}

TEST_P(WsServerTest, CloseCodesTravelBothWays) {
  WsServer server({.tls = GetParam()});
  WsTestClient a;
  WsTestClient b;
  ASSERT_TRUE(connect(a, server));
  auto peer_a = server.accept();
  ASSERT_TRUE(connect(b, server));
  auto peer_b = server.accept();
  ASSERT_TRUE(peer_a && peer_b);

  peer_a->close(4001, "go away");
  ASSERT_TRUE(a.connection().wait_closed());
  EXPECT_EQ(a.connection().close_code(), 4001);
  ASSERT_TRUE(peer_a->wait_closed());

  b.close(4002);
  ASSERT_TRUE(peer_b->wait_closed());
  EXPECT_EQ(peer_b->close_code(), 4002);
  EXPECT_EQ(peer_b->recv(10ms), std::nullopt);
}

TEST_P(WsServerTest, AbortDropsWithoutCloseFrame) {
  WsServer server({.tls = GetParam()});
  WsTestClient client;
  auto peer = connected_peer(client, server);
  ASSERT_TRUE(peer);
  peer->abort();
  ASSERT_TRUE(client.connection().wait_closed());
  EXPECT_EQ(client.connection().close_code(), std::nullopt);
}

TEST_P(WsServerTest, PausedPeerAnswersNoPings) {
  WsServer server({.tls = GetParam()});
  WsTestClient client;
  auto peer = connected_peer(client, server);
  ASSERT_TRUE(peer);
  client.connection().ping();
  ASSERT_TRUE(client.connection().wait_pongs(1));
  EXPECT_TRUE(peer->wait_pings(1));

  peer->pause_reading(true);
  client.connection().ping();
  client.send("while paused");
  EXPECT_FALSE(client.connection().wait_pongs(2, 300ms));
  EXPECT_EQ(peer->pings_received(), 1u);
  EXPECT_EQ(peer->recv(10ms), std::nullopt);

  peer->pause_reading(false);
  EXPECT_TRUE(client.connection().wait_pongs(2));
  EXPECT_EQ(peer->pings_received(), 2u);
  EXPECT_EQ(peer->recv(), "while paused");
}

TEST_P(WsServerTest, ServerGoneClosesClientsAndPeersStayUsable) {
  auto server = std::make_unique<WsServer>(WsServerOptions{.tls = GetParam()});
  WsTestClient client;
  auto peer = connected_peer(client, *server);
  ASSERT_TRUE(peer);
  server.reset();
  EXPECT_TRUE(client.connection().wait_closed());
  // The connection's owner is gone: these must be harmless.
  peer->send("late");
  peer->close();
  EXPECT_EQ(peer->recv(10ms), std::nullopt);
}

using WsServerOptionsTest = TempDirTest;

INSTANTIATE_TEST_SUITE_P(Transport, WsServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(WsServerOptionsTest, AcceptPathRefusesOtherPathsWith404) {
  WsServer server({.accept_path = "/gateway"});
  WsTestClient wrong;
  auto refused = wrong.connect(server.url("/other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 404u);

  WsTestClient right;
  ASSERT_TRUE(right.connect(server.url("/gateway?x=1")));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request_path(), "/gateway");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(WsServerOptionsTest, UntrustedCertificateIsRefused) {
  WsServer server({.tls = true, .self_signed_untrusted = true});
  ASSERT_TRUE(server.ca());
  for (bool with_ca_file : {true, false}) {
    WsTestClient client;
    auto ca_file = with_ca_file ? server.ca()->write_ca_file(temp_path()) : std::filesystem::path();
    auto result = client.connect(server.url(), ca_file);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("certificate verify failed"), std::string::npos)
        << result.error().message;
  }
  EXPECT_EQ(server.accept(100ms), nullptr);
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(WsServerOptionsTest, TrustedCertificateNamesLoopbackHostAndIpOnly) {
  WsServer server({.tls = true});
  auto ca_file = server.ca()->write_ca_file(temp_path());
  WsTestClient by_name;
  auto named = by_name.connect("wss://localhost:" + std::to_string(server.port()) + "/", ca_file);
  EXPECT_TRUE(named) << named.error().message;

  // A second CA from the same generator must not vouch for this server.
  auto other = TestCa::generate();
  ASSERT_TRUE(other);
  TempDir other_dir;
  WsTestClient wrong_ca;
  EXPECT_FALSE(wrong_ca.connect(server.url(), other->write_ca_file(other_dir.path())));
}

TEST(WsTestClient, RejectsBadUrls) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "127.0.0.1:80"}) {
    WsTestClient client;
    EXPECT_FALSE(client.connect(url)) << url;
  }
}

}  // namespace
}  // namespace pelto::test
