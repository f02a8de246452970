#pragma once
// Test-only: a node with the computer-use domain connected to a loopback gateway, and the
// gateway's side of an invocation.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "node_runtime/domains/computer_use/computer_use_domain.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime::computer_use::testing {

class GatewayNode {
 public:
  // Connects at once; `broker` (which must outlive the node) shows the acting commands' prompts.
  explicit GatewayNode(std::shared_ptr<approvals::ApprovalBroker> broker = nullptr) {
    using namespace std::chrono_literals;
    node.emplace(DomainSet{computer_use_domain(pelto::desktop::text_recognizer())}, 5000ms,
                 ApprovalServiceFactory{}, 4, std::move(broker));
    EXPECT_TRUE(node->configure(node_runtime::testing::test_config(gateway.url())));
    peer = gateway.accept();
    EXPECT_TRUE(peer && node_runtime::testing::accept_handshake(*peer));
  }
  bool connected() const { return peer != nullptr; }

  // Sends the invocation; its id.
  std::string send(const std::string& command, const nlohmann::json& params) {
    const std::string id = "i" + std::to_string(++calls_);
    peer->send_json(
        {{"type", "event"},
         {"event", "node.invoke.request"},
         {"payload",
          {{"id", id}, {"nodeId", "node-1"}, {"command", command}, {"params", params}}}});
    return id;
  }
  // The result of `id` ({id, ok, payloadJSON or error}), waiting as long as a recognition may
  // take on a busy machine; null when none came.
  nlohmann::json result(const std::string& id) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 100; ++i) {
      auto frame = peer->recv_json(60s);
      if (!frame) break;
      if (frame->value("method", "") != "node.invoke.result" || (*frame)["params"]["id"] != id)
        continue;
      return (*frame)["params"];
    }
    ADD_FAILURE() << "no answer to " << id;
    return nlohmann::json();
  }
  // The payload of the successful answer to `id`.
  nlohmann::json payload(const std::string& id) {
    const nlohmann::json answer = result(id);
    if (!answer.is_object()) return nlohmann::json();
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.contains("payloadJSON")
               ? nlohmann::json::parse(answer["payloadJSON"].get<std::string>())
               : nlohmann::json();
  }
  nlohmann::json call(const std::string& command, const nlohmann::json& params) {
    return payload(send(command, params));
  }

  pelto::test::WsServer gateway;
  std::optional<node_runtime::testing::RuntimeFixture> node;
  std::shared_ptr<pelto::test::WsPeer> peer;

 private:
  int calls_ = 0;
};

}  // namespace pelto::node_runtime::computer_use::testing
