#include "node_runtime/gateway/gateway_socket.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
namespace async = pelto::async;

TEST(GatewayInbox, APeerFasterThanTheSessionFillsItToItsByteBoundAndLosesNothing) {
  async::Runtime rt(2);  // first, so it outlives the socket
  pelto::test::WsServer server;
  auto url = parse_gateway_url(server.url("/gw"));
  ASSERT_TRUE(url);
  auto socket = GatewaySocket::create(rt.executor(), false, pelto::clock::system_async_clock());
  ASSERT_EQ(rt.block_on(socket->open(*url, std::nullopt)), std::nullopt);
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  socket->start_reader();

  // Sixteen of these are a little more than the bound.
  constexpr std::size_t kSize = (kInboxBytes / 16) + 1;
  constexpr int kCount = 17;
  for (int i = 0; i < kCount; ++i) peer->send(std::string(kSize, static_cast<char>('a' + i)));
  auto& inbox = socket->inbox();
  ASSERT_TRUE(pelto::test::eventually([&] { return inbox.reader_waiting(); }, 30s));
  EXPECT_LE(inbox.queued_bytes(), kInboxBytes);
  for (int i = 0; i < kCount; ++i) {
    auto m = rt.block_on(inbox.next());
    ASSERT_EQ(m.kind, Inbound::Kind::Text) << i;
    EXPECT_EQ(m.data, std::string(kSize, static_cast<char>('a' + i))) << i;
    EXPECT_LE(inbox.queued_bytes(), kInboxBytes) << i;
  }
  rt.block_on(socket->close(1s));
}

}  // namespace
}  // namespace pelto::node_runtime
