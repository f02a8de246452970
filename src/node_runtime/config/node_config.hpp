#pragma once
// The configuration records the pages send to bring up one avatar's gateway
// connection, read with the strict reader so that a bad field is reported the
// way the pages already expect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.hpp"

namespace pelto::node_runtime {

enum class NodeRole : std::uint8_t { Node, Client, Dual };

// "node", "client" or "dual".
std::string_view role_name(NodeRole role);

struct NodeSettings {
  bool camera_enabled = false;
  std::string location_mode = "off";
  bool screen_enabled = true;

  bool operator==(const NodeSettings&) const = default;
};

struct NodeConfig {
  std::string gateway_url;
  std::optional<std::string> token;
  std::string client_id;
  std::string node_id;
  std::string instance_id;
  std::string device_name;
  std::string platform;
  std::string device_family;
  std::optional<std::string> model_identifier;
  std::string version;
  std::string locale;
  std::string avatar_id;
  std::string avatar_name;
  std::string server_url;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> canvas_host_url;
  std::optional<std::string> a2ui_host_url;
  NodeRole role = NodeRole::Node;
  std::uint64_t reconnect_delay_ms = 5000;
  std::uint64_t heartbeat_interval_ms = 30000;
  NodeSettings settings;

  bool operator==(const NodeConfig&) const = default;
};

pelto::json::Result<NodeRole> read_node_role(const pelto::json::Value& v);
pelto::json::Result<NodeSettings> read_node_settings(const pelto::json::Value& v);
pelto::json::Result<NodeConfig> read_node_config(const pelto::json::Value& v);

// Compact JSON text of [serverUrl without trailing "/", tenantId or null,
// userId or null]: whom the node works for.
std::string principal_key(const NodeConfig& config);

}  // namespace pelto::node_runtime
