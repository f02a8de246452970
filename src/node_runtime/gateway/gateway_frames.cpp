#include "node_runtime/gateway/gateway_frames.hpp"

#include <fmt/format.h>

#include <map>

#include "common/json/json.hpp"
#include "common/json/sax.hpp"
#include "node_runtime/config/capability_catalog.hpp"
#include "node_runtime/config/system_facts.hpp"

namespace pelto::node_runtime {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The members an invocation names at its top and in its payload, by SAX events, so no
// depth of nesting below them costs a tree or a recursion.
class ShallowScan final : public pelto::json::ValueSax<ShallowScan> {
 public:
  bool on_scalar(pelto::json::Value v) {
    if (v.kind != pelto::json::Value::Kind::String) return true;
    if (depth_ == 1) top_[top_key_] = std::move(v.text);
    if (depth_ == 2 && in_body_ && kept(body_key_)) body_[body_key_] = std::move(v.text);
    return true;
  }
  bool on_open(pelto::json::Value::Kind kind) {
    ++depth_;
    if (depth_ == 2 && kind == pelto::json::Value::Kind::Object &&
        (top_key_ == "payload" || top_key_ == "params")) {
      in_body_ = true;
      body_ = nlohmann::json::object();
    }
    return true;
  }
  bool on_close() {
    if (depth_ == 2) in_body_ = false;
    --depth_;
    return true;
  }
  bool on_key(std::string& k) {
    if (depth_ == 1) top_key_ = k;
    if (depth_ == 2) body_key_ = k;
    return true;
  }
  bool on_parse_error(const nlohmann::detail::exception&) { return false; }

  std::optional<ShallowInvocation> invocation() const {
    const auto top = [&](const char* k) {
      auto it = top_.find(k);
      return it == top_.end() ? std::string() : it->second;
    };
    if (!body_.is_object()) return std::nullopt;
    if (top("type") == "event" && top("event") == "node.invoke.request" &&
        (body_.contains("id") || body_.contains("requestId"))) {
      return ShallowInvocation{std::nullopt, body_};
    }
    if (top("type") == "req" && top("method") == "node.invoke" && !top("id").empty()) {
      return ShallowInvocation{top("id"), body_};
    }
    return std::nullopt;
  }

 private:
  static bool kept(const std::string& key) {
    return key == "id" || key == "requestId" || key == "nodeId" || key == "command";
  }
  int depth_ = 0;
  bool in_body_ = false;
  std::string top_key_, body_key_;
  std::map<std::string, std::string, std::less<>> top_;
  nlohmann::json body_;
};

std::string string_or_empty(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

NodeResult<std::string> frame_to_json(GatewayFrame frame) {
  // The frame's parts move into the value: a large payload is not copied on its way out.
  nlohmann::json j = nlohmann::json::object();
  std::visit(Overloaded{
                 [&](GatewayReq& f) {
                   j["type"] = "req";
                   j["id"] = std::move(f.id);
                   j["method"] = std::move(f.method);
                   j["params"] = std::move(f.params);
                 },
                 [&](GatewayRes& f) {
                   j["type"] = "res";
                   j["id"] = std::move(f.id);
                   j["ok"] = f.ok;
                   if (f.payload) j["payload"] = std::move(*f.payload);
                   if (f.error) j["error"] = std::move(*f.error);
                 },
                 [&](GatewayEvent& f) {
                   j["type"] = "event";
                   j["event"] = std::move(f.event);
                   j["payload"] = std::move(f.payload);
                 },
                 [&](GatewayPing&) { j["type"] = "ping"; },
                 [&](GatewayPong&) { j["type"] = "pong"; },
             },
             frame);
  try {
    return pelto::json::dump(j);
  } catch (const std::exception& e) {
    return std::unexpected(NodeError::serialization(e.what()));
  }
}

std::optional<ShallowInvocation> shallow_invocation(std::string_view text) {
  ShallowScan scan;
  if (!pelto::json::sax_parse(text.begin(), text.end(), scan)) return std::nullopt;
  return scan.invocation();
}

NodeResult<GatewayFrame> parse_gateway_frame(std::string_view text) {
  auto parsed = pelto::json::parse_nlohmann(text);
  if (!parsed) return std::unexpected(NodeError::serialization(parsed.error()));
  // The members move out of the parsed tree: a large payload is not copied on its way in.
  nlohmann::json& v = *parsed;
  if (!v.is_object()) {
    return std::unexpected(NodeError::internal("Missing 'type' field in protocol message"));
  }
  auto type_it = v.find("type");
  if (type_it == v.end() || !type_it->is_string()) {
    return std::unexpected(NodeError::internal("Missing 'type' field in protocol message"));
  }
  const auto& type = type_it->get_ref<const std::string&>();
  auto any_or_null = [&](const char* key) {
    auto it = v.find(key);
    return it == v.end() ? nlohmann::json(nullptr) : std::move(*it);
  };
  auto present = [&](const char* key) -> std::optional<nlohmann::json> {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    return std::move(*it);
  };
  if (type == "req") {
    return GatewayReq{string_or_empty(v, "id"), string_or_empty(v, "method"),
                      any_or_null("params")};
  }
  if (type == "res") {
    auto ok_it = v.find("ok");
    bool ok = ok_it != v.end() && ok_it->is_boolean() && ok_it->get<bool>();
    return GatewayRes{string_or_empty(v, "id"), ok, present("payload"), present("error")};
  }
  if (type == "event") {
    return GatewayEvent{string_or_empty(v, "event"), any_or_null("payload")};
  }
  if (type == "ping") return GatewayPing{};
  if (type == "pong") return GatewayPong{};
  return std::unexpected(
      NodeError::internal(fmt::format("Unknown protocol message type: {}", type)));
}

std::string_view connect_role_text(NodeRole role) {
  return role == NodeRole::Client ? "client" : "node";
}

std::string device_identity_payload(std::string_view device_id, const NodeConfig& config,
                                    std::int64_t signed_at_ms,
                                    const std::optional<std::string>& nonce) {
  const auto role = connect_role_text(config.role);
  std::string out = nonce ? "v2" : "v1";
  out += fmt::format("|{}|{}|{}|{}||{}|{}", device_id, config.client_id, role, role, signed_at_ms,
                     config.token.value_or(""));
  if (nonce) {
    out += '|';
    out += *nonce;
  }
  return out;
}

std::string user_agent(const NodeConfig& config) {
  return fmt::format("pelto-ai-studio/{} ({} {})", config.version, os_name(), arch_name());
}

nlohmann::json connect_params(const NodeConfig& config, const std::optional<SignedDevice>& device) {
  const std::string role(connect_role_text(config.role));
  nlohmann::json client{
      {"id", config.client_id},
      {"displayName", config.device_name},
      {"version", config.version},
      {"platform", config.platform},
      {"mode", role},
      {"instanceId", config.instance_id},
      {"deviceFamily", config.device_family},
  };
  if (config.model_identifier) client["modelIdentifier"] = *config.model_identifier;

  nlohmann::json params{
      {"minProtocol", kProtocolVersion},   {"maxProtocol", kProtocolVersion},
      {"client", std::move(client)},       {"role", role},
      {"scopes", nlohmann::json::array()}, {"locale", config.locale},
      {"userAgent", user_agent(config)},
  };
  if (config.token) params["auth"] = nlohmann::json{{"token", *config.token}};
  if (config.role != NodeRole::Client) {
    params["caps"] = advertised_caps(config.settings);
    params["commands"] = registration_commands(config.settings);
    // The catalogue is built in declaration order; frames carry every object sorted.
    params["capabilityDescriptors"] =
        nlohmann::json::parse(to_json(capability_catalog(config.settings)).dump());
  }
  if (device) {
    nlohmann::json d{
        {"id", device->id},
        {"publicKey", device->public_key},
        {"signature", device->signature},
        {"signedAt", device->signed_at_ms},
    };
    if (device->nonce) d["nonce"] = *device->nonce;
    params["device"] = std::move(d);
  }
  return params;
}

std::string caps_debug_text(const nlohmann::json& params) {
  auto it = params.find("caps");
  if (it == params.end() || !it->is_array()) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& c : *it) {
    if (!first) out += ", ";
    first = false;
    out += c.dump();
  }
  out += "])";
  return out;
}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}
}  // namespace

std::string gateway_http_base(std::string_view gateway_url) {
  std::string base(gateway_url);
  replace_all(base, "ws://", "http://");
  replace_all(base, "wss://", "https://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string a2ui_host_url(const NodeConfig& config) {
  if (config.a2ui_host_url) return *config.a2ui_host_url;
  return gateway_http_base(config.gateway_url) + "/__quillon__/a2ui/?platform=desktop";
}

std::string canvas_content_url(const NodeConfig& config) {
  return gateway_http_base(config.gateway_url) + "/__quillon__/canvas/?platform=desktop";
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut falls on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace pelto::node_runtime
