#pragma once
// Gateway protocol messages, and the parts of the connect handshake that do not
// need a socket: the signed device payload and the connect request's params.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node_runtime/config/node_config.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

struct GatewayReq {
  std::string id;
  std::string method;
  nlohmann::json params;
};
struct GatewayRes {
  std::string id;
  bool ok = false;
  std::optional<nlohmann::json> payload;
  std::optional<nlohmann::json> error;
};
struct GatewayEvent {
  std::string event;
  nlohmann::json payload;
};
struct GatewayPing {};
struct GatewayPong {};

using GatewayFrame = std::variant<GatewayReq, GatewayRes, GatewayEvent, GatewayPing, GatewayPong>;

// An invocation whose frame is JSON but too deeply nested to read whole: what it says about
// itself at its top, so that it can still be answered.
struct ShallowInvocation {
  std::optional<std::string> frame_id;  // a request "node.invoke": its id; the event: none
  nlohmann::json payload;  // the payload's (or params') "id", "requestId", "nodeId", "command"
};

// Reads, without building the tree and at any depth, whether `text` is an invocation
// ("node.invoke.request" event or "node.invoke" request) with an id to answer; nothing for
// any other text, and for text that is not JSON.
std::optional<ShallowInvocation> shallow_invocation(std::string_view text);

// Compact JSON with every object's keys in ascending byte order. Taken by value: a
// temporary frame's parts move into the text without a copy.
NodeResult<std::string> frame_to_json(GatewayFrame frame);
NodeResult<GatewayFrame> parse_gateway_frame(std::string_view text);

inline constexpr std::uint32_t kProtocolVersion = 4;

// "client" for the client role, "node" for node and dual: both the role and the mode
// of the connect request.
std::string_view connect_role_text(NodeRole role);

// The text the node signs: v1 without a nonce, v2 with it.
std::string device_identity_payload(std::string_view device_id, const NodeConfig& config,
                                    std::int64_t signed_at_ms,
                                    const std::optional<std::string>& nonce);

// The `device` object of the connect request; absent when signing failed.
struct SignedDevice {
  std::string id;
  std::string public_key;  // base64url, unpadded
  std::string signature;   // base64url, unpadded
  std::int64_t signed_at_ms = 0;
  std::optional<std::string> nonce;
};

// "pelto-ai-studio/<version> (<os> <arch>)".
std::string user_agent(const NodeConfig& config);

// The params of the request "connect".
nlohmann::json connect_params(const NodeConfig& config, const std::optional<SignedDevice>& device);

// The debugging form of the capability list in the "Sent connect" line: None or
// Some(["a", "b"]).
std::string caps_debug_text(const nlohmann::json& params);

// The gateway's HTTP base (ws → http, wss → https, trailing "/" removed) and the two
// page URLs derived from it.
std::string gateway_http_base(std::string_view gateway_url);
std::string a2ui_host_url(const NodeConfig& config);
std::string canvas_content_url(const NodeConfig& config);

// At most the first `max_bytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace pelto::node_runtime
