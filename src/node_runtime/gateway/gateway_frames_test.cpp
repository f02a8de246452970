#include "node_runtime/gateway/gateway_frames.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"

namespace pelto::node_runtime {
namespace {

using testing::test_config;

std::set<std::string> keys_of(const nlohmann::json& obj) {
  std::set<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key());
  return out;
}

TEST(GatewayFrames, WrittenCompactWithSortedKeys) {
  const std::pair<GatewayFrame, std::string> cases[] = {
      {GatewayReq{"r1", "node.list", nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}},
       R"({"id":"r1","method":"node.list","params":{"a":{"b":3,"y":2},"z":1},"type":"req"})"},
      {GatewayRes{"r2", true, std::nullopt, std::nullopt}, R"({"id":"r2","ok":true,"type":"res"})"},
      {GatewayRes{"r3", false, std::nullopt, nlohmann::json{{"message", "no"}}},
       R"({"error":{"message":"no"},"id":"r3","ok":false,"type":"res"})"},
      {GatewayRes{"r4", true, nlohmann::json(nullptr), std::nullopt},
       R"({"id":"r4","ok":true,"payload":null,"type":"res"})"},
      {GatewayEvent{"node.event", nlohmann::json{{"k", "v"}}},
       R"({"event":"node.event","payload":{"k":"v"},"type":"event"})"},
      {GatewayPing{}, R"({"type":"ping"})"},
      {GatewayPong{}, R"({"type":"pong"})"},
  };
  for (const auto& [frame, text] : cases) {
    auto written = frame_to_json(frame);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text);
  }
}

TEST(GatewayFrames, ParseTable) {
  auto req = parse_gateway_frame(R"({"type":"req","id":5,"method":"node.invoke"})");
  ASSERT_TRUE(req);
  const auto& r = std::get<GatewayReq>(*req);
  EXPECT_EQ(r.id, "");  // not a string
  EXPECT_EQ(r.method, "node.invoke");
  EXPECT_TRUE(r.params.is_null());

  auto res = parse_gateway_frame(R"({"type":"res","id":"a","ok":"yes","error":null})");
  ASSERT_TRUE(res);
  const auto& s = std::get<GatewayRes>(*res);
  EXPECT_FALSE(s.ok);
  EXPECT_FALSE(s.payload);
  ASSERT_TRUE(s.error);  // present, even though null
  EXPECT_TRUE(s.error->is_null());

  auto ev =
      parse_gateway_frame(R"({"type":"event","event":"node.invoke.cancel","payload":{"id":"x"}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<GatewayEvent>(*ev).payload["id"], "x");
  EXPECT_TRUE(std::holds_alternative<GatewayPing>(*parse_gateway_frame(R"({"type":"ping"})")));
  EXPECT_TRUE(std::holds_alternative<GatewayPong>(*parse_gateway_frame(R"({"type":"pong"})")));

  const std::pair<const char*, std::string> errors[] = {
      {R"({"id":"1"})", "Internal error: Missing 'type' field in protocol message"},
      {R"({"type":7})", "Internal error: Missing 'type' field in protocol message"},
      {R"([1,2])", "Internal error: Missing 'type' field in protocol message"},
      {R"({"type":"hello"})", "Internal error: Unknown protocol message type: hello"},
  };
  for (const auto& [text, display] : errors) {
    auto f = parse_gateway_frame(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().display(), display);
  }
  auto bad = parse_gateway_frame("{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), NodeError::Kind::Serialization);
}

// Params nested past the reader's limit still leave the invocation's own members readable.
TEST(GatewayFrames, AnInvocationTooDeepToReadStillNamesItsId) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string event = R"({"type":"event","event":"node.invoke.request","payload":{)"
                            R"("params":)" +
                            deep + R"(,"id":"i-1","nodeId":"n","command":"fs.read"}})";
  ASSERT_FALSE(parse_gateway_frame(event));
  auto shallow = shallow_invocation(event);
  ASSERT_TRUE(shallow);
  EXPECT_FALSE(shallow->frame_id);
  EXPECT_EQ(shallow->payload,
            (nlohmann::json{{"id", "i-1"}, {"nodeId", "n"}, {"command", "fs.read"}}));

  const std::string direct = R"({"params":{"command":"x","params":)" + deep +
                             R"(},"id":"f-9","method":"node.invoke","type":"req"})";
  shallow = shallow_invocation(direct);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->frame_id, "f-9");
  EXPECT_EQ(shallow->payload, (nlohmann::json{{"command", "x"}}));

  for (const std::string& other :
       {R"({"type":"event","event":"node.invoke.request","payload":{"params":)" + deep + "}}",
        R"({"type":"event","event":"tick","payload":{"id":"x","p":)" + deep + "}}",
        R"({"type":"req","method":"node.invoke","params":)" + deep + "}",
        // Not JSON: the object is never closed.
        R"({"type":"event","event":"node.invoke.request","payload":{"id":"x","p":)" + deep,
        std::string("not json")}) {
    EXPECT_FALSE(shallow_invocation(other)) << other.substr(0, 60);
  }
}

TEST(GatewayFrames, DevicePayloadVersions) {
  auto config = test_config("ws://gw");
  EXPECT_EQ(device_identity_payload("dev", config, 42, std::nullopt),
            "v1|dev|client-1|node|node||42|");
  config.token = "tok";
  config.role = NodeRole::Client;
  EXPECT_EQ(device_identity_payload("dev", config, 42, std::string("n0")),
            "v2|dev|client-1|client|client||42|tok|n0");
}

TEST(GatewayFrames, ConnectParamKeySetsByRole) {
  SignedDevice device{"dev", "pk", "sig", 7, std::nullopt};
  const std::set<std::string> base{"minProtocol", "maxProtocol", "client",   "role",
                                   "scopes",      "locale",      "userAgent"};

  auto client = connect_params(test_config("ws://gw", NodeRole::Client), device);
  auto expected_client = base;
  expected_client.insert("device");
  EXPECT_EQ(keys_of(client), expected_client);
  EXPECT_EQ(client["role"], "client");
  EXPECT_EQ(client["client"]["mode"], "client");
  EXPECT_EQ(client["minProtocol"], 4);
  EXPECT_EQ(client["scopes"], nlohmann::json::array());
  EXPECT_EQ(keys_of(client["client"]),
            (std::set<std::string>{"id", "displayName", "version", "platform", "mode", "instanceId",
                                   "deviceFamily"}));
  EXPECT_EQ(keys_of(client["device"]),
            (std::set<std::string>{"id", "publicKey", "signature", "signedAt"}));
  EXPECT_EQ(client["userAgent"].get<std::string>().rfind("pelto-ai-studio/1.2.3 (", 0), 0u);
  EXPECT_EQ(caps_debug_text(client), "None");

  auto dual_config = test_config("ws://gw", NodeRole::Dual);
  dual_config.token = "tok";
  dual_config.model_identifier = "Mac15,3";
  device.nonce = "n";
  auto dual = connect_params(dual_config, device);
  auto expected_dual = base;
  expected_dual.insert({"auth", "caps", "commands", "capabilityDescriptors", "device"});
  EXPECT_EQ(keys_of(dual), expected_dual);
  EXPECT_EQ(dual["role"], "node");
  EXPECT_EQ(dual["client"]["mode"], "node");
  EXPECT_EQ(dual["client"]["modelIdentifier"], "Mac15,3");
  EXPECT_EQ(dual["auth"], (nlohmann::json{{"token", "tok"}}));
  EXPECT_EQ(dual["device"]["nonce"], "n");
  EXPECT_TRUE(dual["caps"].is_array());
  EXPECT_EQ(caps_debug_text(dual).rfind("Some([\"", 0), 0u);

  // Signing failed: no device at all.
  EXPECT_FALSE(connect_params(test_config("ws://gw"), std::nullopt).contains("device"));
}

TEST(GatewayFrames, DerivedPageUrls) {
  auto config = test_config("wss://gw.example/socket/");
  EXPECT_EQ(gateway_http_base(config.gateway_url), "https://gw.example/socket");
  EXPECT_EQ(canvas_content_url(config),
            "https://gw.example/socket/__quillon__/canvas/?platform=desktop");
  EXPECT_EQ(a2ui_host_url(config), "https://gw.example/socket/__quillon__/a2ui/?platform=desktop");
  config.a2ui_host_url = "https://a2ui.example/";
  EXPECT_EQ(a2ui_host_url(config), "https://a2ui.example/");
  EXPECT_EQ(gateway_http_base("ws://h:1//"), "http://h:1");
}

TEST(GatewayFrames, Utf8PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abcdefghij", 8), "abcdefgh");
  EXPECT_EQ(utf8_prefix("abc", 8), "abc");
  // "abcdefg" then a two-byte "é": the eighth byte is its first half.
  EXPECT_EQ(utf8_prefix("abcdefg\xc3\xa9z", 8), "abcdefg");
}

}  // namespace
}  // namespace pelto::node_runtime
