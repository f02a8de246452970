#pragma once
// Test-only: brings a `pelto --page-channel` child's node runtime onto a loopback gateway, as
// the pages do once the user has signed in.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/support/app/channel_client.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::app::testing {

// Sends the node configuration for `gateway`, takes the node's connection through the
// handshake and waits for the configuration's answer; null, with a test failure, when the node
// does not come or the configuration fails.
inline std::shared_ptr<pelto::test::WsPeer> connect_node_runtime(
    ChannelClient& client, pelto::test::WsServer& gateway, const nlohmann::ordered_json& config) {
  const int configured =
      client.post({{"cmd", "configure_node_runtime"}, {"args", {{"config", config}}}});
  auto node = gateway.accept(std::chrono::seconds(20));
  if (!node) {
    ADD_FAILURE() << "the node runtime never reached the gateway";
    return nullptr;
  }
  if (!pelto::node_runtime::testing::accept_handshake(*node)) {
    ADD_FAILURE() << "the node runtime left the handshake";
    return nullptr;
  }
  ok_result(client.answer(configured));
  return node;
}

inline std::shared_ptr<pelto::test::WsPeer> connect_node_runtime(ChannelClient& client,
                                                                 pelto::test::WsServer& gateway) {
  return connect_node_runtime(client, gateway, node_config(gateway.url("/gw")));
}

}  // namespace pelto::app::testing
