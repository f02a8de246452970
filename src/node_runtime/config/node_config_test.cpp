#include "node_runtime/config/node_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelto::node_runtime {
namespace {

// Every required key except role.
const char* kRequired =
    R"({"gatewayUrl":"wss://gw.example/ws","clientId":"c1","nodeId":"n1","instanceId":"i1",
  "deviceName":"Mac","platform":"macos","deviceFamily":"Mac","version":"1.2.3","locale":"en",
  "avatarId":"a1","serverUrl":"https://srv.example/")";

std::string with_role(const std::string& role_json, const std::string& extra = "") {
  return std::string(kRequired) + R"(,"role":)" + role_json + extra + "}";
}
std::string minimal_with(const std::string& extra) { return with_role(R"("node")", extra); }

pelto::json::Result<NodeConfig> read_config(const std::string& text) {
  auto v = pelto::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return read_node_config(*v);
}

TEST(NodeConfig, MinimalObjectIsComplete) {
  auto c = read_config(minimal_with(""));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->gateway_url, "wss://gw.example/ws");
  EXPECT_EQ(c->avatar_id, "a1");
  EXPECT_FALSE(c->token);
  EXPECT_FALSE(c->model_identifier);
  EXPECT_FALSE(c->tenant_id);
  EXPECT_FALSE(c->user_id);
  EXPECT_FALSE(c->canvas_host_url);
  EXPECT_FALSE(c->a2ui_host_url);
  EXPECT_EQ(c->avatar_name, "");
  EXPECT_EQ(c->role, NodeRole::Node);
  EXPECT_EQ(c->reconnect_delay_ms, 5000u);
  EXPECT_EQ(c->heartbeat_interval_ms, 30000u);
  EXPECT_EQ(c->settings, (NodeSettings{false, "off", true}));
}

struct ObjectCase {
  const char* label;
  std::string text;
  std::string error;  // empty: accepted
};

TEST(NodeConfig, ObjectFormCases) {
  const std::string no_role = std::string(kRequired) + "}";
  const ObjectCase cases[] = {
      {"missing role", no_role, "missing field `role`"},
      {"role given twice", minimal_with(R"(,"role":"dual")"), "duplicate field `role`"},
      {"fractional delay", minimal_with(R"(,"reconnectDelayMs":5000.0)"),
       "invalid type: floating point `5000.0`, expected u64"},
      {"negative delay", minimal_with(R"(,"heartbeatIntervalMs":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {"zero delay", minimal_with(R"(,"reconnectDelayMs":0)"), ""},
      {"unknown key skipped", minimal_with(R"(,"extra":{"deep":[1,2,3]},"Role":7)"), ""},
      {"duplicate key", minimal_with(R"(,"nodeId":"n2")"), "duplicate field `nodeId`"},
      {"null optional", minimal_with(R"(,"token":null,"tenantId":"t")"), ""},
      {"wrong type", minimal_with(R"(,"token":5)"), "invalid type: integer `5`, expected a string"},
      {"settings null", minimal_with(R"(,"settings":null)"),
       "invalid type: null, expected struct NodeSettings"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message, c.error) << c.label;
    }
  }
}

TEST(NodeConfig, RoleForms) {
  struct Case {
    std::string json;
    std::optional<NodeRole> role;
    std::string error;
  };
  const Case cases[] = {
      {R"("node")", NodeRole::Node, ""},
      {R"("client")", NodeRole::Client, ""},
      {R"("dual")", NodeRole::Dual, ""},
      {R"({"dual":null})", NodeRole::Dual, ""},
      {R"("admin")", std::nullopt,
       "unknown variant `admin`, expected one of `node`, `client`, `dual`"},
      {R"("Node")", std::nullopt,
       "unknown variant `Node`, expected one of `node`, `client`, `dual`"},
      {R"({"admin":null})", std::nullopt,
       "unknown variant `admin`, expected one of `node`, `client`, `dual`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"node":null,"client":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"dual":true})", std::nullopt, "invalid type: boolean `true`, expected unit"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"(["node"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto v = pelto::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = read_node_role(*v);
    if (c.role) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, *c.role);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
  // The same errors surface through the whole record.
  auto whole = read_config(with_role(R"("admin")"));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message,
            "unknown variant `admin`, expected one of `node`, `client`, `dual`");
  auto dual = read_config(with_role(R"({"dual":null})"));
  ASSERT_TRUE(dual) << dual.error().message;
  EXPECT_EQ(dual->role, NodeRole::Dual);
}

// The 22 fields in declaration order; `n` keeps only the first n.
std::string config_array(std::size_t n, const std::string& extra = "") {
  const char* items[] = {R"("wss://gw")",
                         "null",
                         R"("c")",
                         R"("n")",
                         R"("i")",
                         R"("d")",
                         R"("macos")",
                         R"("Mac")",
                         "null",
                         R"("1.0")",
                         R"("en")",
                         R"("a1")",
                         R"("Avatar")",
                         R"("https://s")",
                         R"("t")",
                         R"("u")",
                         "null",
                         "null",
                         R"("dual")",
                         "7",
                         "8",
                         "[true]"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += items[i];
  }
  out += extra + "]";
  return out;
}

TEST(NodeConfig, ArrayForm) {
  auto full = read_config(config_array(22));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->avatar_name, "Avatar");
  EXPECT_EQ(full->tenant_id, "t");
  EXPECT_EQ(full->role, NodeRole::Dual);
  EXPECT_EQ(full->reconnect_delay_ms, 7u);
  EXPECT_EQ(full->heartbeat_interval_ms, 8u);
  EXPECT_EQ(full->settings, (NodeSettings{true, "off", true}));

  // Trailing defaulted fields may be left out.
  auto short18 = read_config(config_array(18));
  ASSERT_FALSE(short18);  // role (18) is required
  EXPECT_EQ(short18.error().message,
            "invalid length 18, expected struct NodeConfig with 22 elements");
  auto short19 = read_config(config_array(19));
  ASSERT_TRUE(short19) << short19.error().message;
  EXPECT_EQ(short19->reconnect_delay_ms, 5000u);
  EXPECT_EQ(short19->settings, NodeSettings{});

  // avatarName (12) may be absent but serverUrl (13) may not.
  auto short12 = read_config(config_array(12));
  ASSERT_FALSE(short12);
  EXPECT_EQ(short12.error().message,
            "invalid length 13, expected struct NodeConfig with 22 elements");
  // token (1) may be absent from an object but not from an array.
  auto short1 = read_config(config_array(1));
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error().message,
            "invalid length 1, expected struct NodeConfig with 22 elements");

  auto long23 = read_config(config_array(22, ",1"));
  ASSERT_FALSE(long23);
  EXPECT_EQ(long23.error().message, "invalid length 23, expected fewer elements in array");

  auto scalar = read_config(R"("config")");
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message, R"(invalid type: string "config", expected struct NodeConfig)");
}

TEST(NodeSettings, Forms) {
  struct Case {
    const char* json;
    std::optional<NodeSettings> settings;
    const char* error;
  };
  const Case cases[] = {
      {"[true]", NodeSettings{true, "off", true}, ""},
      {"[]", NodeSettings{}, ""},
      {R"([false,"precise",false])", NodeSettings{false, "precise", false}, ""},
      {R"({"screenEnabled":false,"other":1})", NodeSettings{false, "off", false}, ""},
      {"{}", NodeSettings{}, ""},
      {R"([true,"off",true,1])", std::nullopt,
       "invalid length 4, expected fewer elements in array"},
      {R"({"cameraEnabled":true,"cameraEnabled":false})", std::nullopt,
       "duplicate field `cameraEnabled`"},
      {R"({"locationMode":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct NodeSettings"},
  };
  for (const auto& c : cases) {
    auto v = pelto::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = read_node_settings(*v);
    if (c.settings) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, *c.settings) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
  auto nested = read_config(minimal_with(R"(,"settings":[true])"));
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(nested->settings, (NodeSettings{true, "off", true}));
}

TEST(PrincipalKey, TrimsSlashesAndWritesNulls) {
  NodeConfig c;
  c.server_url = "https://srv.example//";
  c.tenant_id = "t1";
  c.user_id = "u\"1";
  EXPECT_EQ(principal_key(c), R"(["https://srv.example","t1","u\"1"])");
  c.tenant_id.reset();
  c.user_id.reset();
  c.server_url = "https://srv.example/";
  EXPECT_EQ(principal_key(c), R"(["https://srv.example",null,null])");
  c.server_url = "///";
  c.tenant_id = "t";
  EXPECT_EQ(principal_key(c), R"(["","t",null])");
}

}  // namespace
}  // namespace pelto::node_runtime
