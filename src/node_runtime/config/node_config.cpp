#include "node_runtime/config/node_config.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

namespace pelto::node_runtime {

namespace json = pelto::json;

namespace {

using json::Field;
using json::Result;
using json::Value;

constexpr std::array<std::string_view, 3> kRoleNames = {"node", "client", "dual"};

const std::vector<Field<NodeSettings>>& settings_fields() {
  using S = NodeSettings;
  static const std::vector<Field<S>> fields = {
      json::field("cameraEnabled", &S::camera_enabled).defaulted(),
      json::field("locationMode", &S::location_mode).defaulted(),
      json::field("screenEnabled", &S::screen_enabled).defaulted(),
  };
  return fields;
}

const std::vector<Field<NodeConfig>>& config_fields() {
  using C = NodeConfig;
  using json::field;
  static const std::vector<Field<C>> fields = {
      field("gatewayUrl", &C::gateway_url),
      field("token", &C::token).defaulted_in_objects(),
      field("clientId", &C::client_id),
      field("nodeId", &C::node_id),
      field("instanceId", &C::instance_id),
      field("deviceName", &C::device_name),
      field("platform", &C::platform),
      field("deviceFamily", &C::device_family),
      field("modelIdentifier", &C::model_identifier).defaulted_in_objects(),
      field("version", &C::version),
      field("locale", &C::locale),
      field("avatarId", &C::avatar_id),
      field("avatarName", &C::avatar_name).defaulted(),
      field("serverUrl", &C::server_url),
      field("tenantId", &C::tenant_id).defaulted(),
      field("userId", &C::user_id).defaulted(),
      field("canvasHostUrl", &C::canvas_host_url).defaulted_in_objects(),
      field("a2uiHostUrl", &C::a2ui_host_url).defaulted_in_objects(),
      field("role", &C::role, read_node_role),
      field("reconnectDelayMs", &C::reconnect_delay_ms).defaulted(),
      field("heartbeatIntervalMs", &C::heartbeat_interval_ms).defaulted(),
      field("settings", &C::settings, read_node_settings).defaulted(),
  };
  return fields;
}

}  // namespace

std::string_view role_name(NodeRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

Result<NodeRole> read_node_role(const Value& v) {
  return json::read_unit_variant<NodeRole>(v, {.names = kRoleNames, .unit = "unit"});
}

Result<NodeSettings> read_node_settings(const Value& v) {
  return json::read_record<NodeSettings>(v, "struct NodeSettings", settings_fields());
}

Result<NodeConfig> read_node_config(const Value& v) {
  return json::read_record<NodeConfig>(v, "struct NodeConfig", config_fields());
}

std::string principal_key(const NodeConfig& config) {
  std::string_view url = config.server_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  nlohmann::json key = nlohmann::json::array();
  key.push_back(std::string(url));
  key.push_back(config.tenant_id ? nlohmann::json(*config.tenant_id) : nlohmann::json(nullptr));
  key.push_back(config.user_id ? nlohmann::json(*config.user_id) : nlohmann::json(nullptr));
  return json::dump(key);
}

}  // namespace pelto::node_runtime
