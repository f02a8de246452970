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

std::optional<NodeRole> role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<NodeRole>(i);
  }
  return std::nullopt;
}

template <class T>
Field<T> text_field(std::string_view name, std::string T::* member) {
  return {name, [member](const Value& v, T& out) -> Result<void> {
            auto r = json::read_string(v);
            if (!r) return std::unexpected(r.error());
            out.*member = std::move(*r);
            return {};
          }};
}

template <class T>
Field<T> optional_text_field(std::string_view name, std::optional<std::string> T::* member) {
  return {name, [member](const Value& v, T& out) -> Result<void> {
            auto r = json::read_optional_string(v);
            if (!r) return std::unexpected(r.error());
            out.*member = std::move(*r);
            return {};
          }};
}

template <class T>
Field<T> bool_field(std::string_view name, bool T::* member) {
  return {name, [member](const Value& v, T& out) -> Result<void> {
            auto r = json::read_bool(v);
            if (!r) return std::unexpected(r.error());
            out.*member = *r;
            return {};
          }};
}

template <class T>
Field<T> u64_field(std::string_view name, std::uint64_t T::* member) {
  return {name, [member](const Value& v, T& out) -> Result<void> {
            auto r = json::read_u64(v);
            if (!r) return std::unexpected(r.error());
            out.*member = *r;
            return {};
          }};
}

// Absent fields keep the value the record was initialised with.
template <class T>
Result<void> keep_default(T&) {
  return {};
}

template <class T>
Field<T> with_default(Field<T> f, bool in_object, bool in_array) {
  if (in_object) f.absent = keep_default<T>;
  if (in_array) f.absent_in_array = keep_default<T>;
  return f;
}

const std::vector<Field<NodeSettings>>& settings_fields() {
  static const std::vector<Field<NodeSettings>> fields = {
      with_default(bool_field<NodeSettings>("cameraEnabled", &NodeSettings::camera_enabled), true,
                   true),
      with_default(text_field<NodeSettings>("locationMode", &NodeSettings::location_mode), true,
                   true),
      with_default(bool_field<NodeSettings>("screenEnabled", &NodeSettings::screen_enabled), true,
                   true),
  };
  return fields;
}

const std::vector<Field<NodeConfig>>& config_fields() {
  using C = NodeConfig;
  static const std::vector<Field<C>> fields = {
      text_field<C>("gatewayUrl", &C::gateway_url),
      with_default(optional_text_field<C>("token", &C::token), true, false),
      text_field<C>("clientId", &C::client_id),
      text_field<C>("nodeId", &C::node_id),
      text_field<C>("instanceId", &C::instance_id),
      text_field<C>("deviceName", &C::device_name),
      text_field<C>("platform", &C::platform),
      text_field<C>("deviceFamily", &C::device_family),
      with_default(optional_text_field<C>("modelIdentifier", &C::model_identifier), true, false),
      text_field<C>("version", &C::version),
      text_field<C>("locale", &C::locale),
      text_field<C>("avatarId", &C::avatar_id),
      with_default(text_field<C>("avatarName", &C::avatar_name), true, true),
      text_field<C>("serverUrl", &C::server_url),
      with_default(optional_text_field<C>("tenantId", &C::tenant_id), true, true),
      with_default(optional_text_field<C>("userId", &C::user_id), true, true),
      with_default(optional_text_field<C>("canvasHostUrl", &C::canvas_host_url), true, false),
      with_default(optional_text_field<C>("a2uiHostUrl", &C::a2ui_host_url), true, false),
      Field<C>{"role",
               [](const Value& v, C& out) -> Result<void> {
                 auto r = read_node_role(v);
                 if (!r) return std::unexpected(r.error());
                 out.role = *r;
                 return {};
               }},
      with_default(u64_field<C>("reconnectDelayMs", &C::reconnect_delay_ms), true, true),
      with_default(u64_field<C>("heartbeatIntervalMs", &C::heartbeat_interval_ms), true, true),
      with_default(Field<C>{"settings",
                            [](const Value& v, C& out) -> Result<void> {
                              auto r = read_node_settings(v);
                              if (!r) return std::unexpected(r.error());
                              out.settings = std::move(*r);
                              return {};
                            }},
                   true, true),
  };
  return fields;
}

}  // namespace

std::string_view role_name(NodeRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

Result<NodeRole> read_node_role(const Value& v) {
  if (v.is_string()) {
    if (auto role = role_from_name(v.text)) return *role;
    return std::unexpected(json::unknown_variant(v.text, kRoleNames));
  }
  if (v.is_object()) {
    if (v.members.size() != 1)
      return std::unexpected(json::invalid_value(v, "map with a single key"));
    const auto& [name, inner] = v.members.front();
    auto role = role_from_name(name);
    if (!role) return std::unexpected(json::unknown_variant(name, kRoleNames));
    // A unit variant in map form carries nothing but null.
    if (!inner.is_null()) return std::unexpected(json::invalid_type(inner, "unit"));
    return *role;
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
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
