#include "node_runtime/gateway/gateway_handshake.hpp"

#include <fmt/format.h>

#include <functional>

#include "common/async/blocking.hpp"
#include "common/async/deadline.hpp"
#include "common/async/race.hpp"
#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/device_identity.hpp"
#include "node_runtime/gateway/gateway_frames.hpp"
#include "node_runtime/gateway/gateway_log.hpp"

namespace pelto::node_runtime {

namespace {

namespace asio = boost::asio;
namespace async = pelto::async;
using Clock = std::chrono::steady_clock;

// Waits for the next message until `deadline`; nullopt when it passes.
async::Task<std::optional<Inbound>> next_until(GatewaySocket& socket, Clock::time_point deadline) {
  auto next = async::with_deadline_at(socket.inbox().next(), deadline);
  auto r = co_await std::move(next);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::optional<nlohmann::json> parse_object(const std::string& text) {
  auto parsed = pelto::json::parse_nlohmann(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::int64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The connect request's `device`: nothing when the key cannot sign.
std::optional<SignedDevice> sign_device(const DeviceIdentity& identity, const NodeConfig& config,
                                        const std::optional<std::string>& nonce) {
  const std::int64_t signed_at = wall_clock_ms();
  const auto payload = device_identity_payload(identity.device_id, config, signed_at, nonce);
  auto signature = device_identity_sign(identity, payload);
  auto public_key = pelto::encoding::base64_decode(identity.public_key);
  if (!signature || !public_key) return std::nullopt;
  return SignedDevice{identity.device_id, base64_to_url(*public_key), base64_to_url(*signature),
                      signed_at, nonce};
}

std::string rejection_reason(const nlohmann::json& response) {
  auto it = response.find("error");
  if (it != response.end()) {
    if (it->is_object()) {
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) return m->get<std::string>();
    } else if (it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "unknown reason";
}

async::Task<DeviceIdentity> load_identity(std::filesystem::path data_dir) {
  // A named callable: g++ 12 mishandles a capturing lambda temporary inside co_await.
  std::function<DeviceIdentity()> load = [dir = std::move(data_dir)] {
    return device_identity_load(dir);
  };
  auto loading = async::run_blocking(std::move(load));
  co_return co_await std::move(loading);
}

}  // namespace

void announce_urls(const ConnectionContext& ctx, const nlohmann::json& hello) {
  auto announce = [&](const char* event, const std::string& url) {
    nlohmann::ordered_json p;
    p["avatarId"] = ctx.config.avatar_id;
    p["url"] = url;
    ctx.emit(event, p);
    if (ctx.avatar_link) ctx.avatar_link->announce(event, url);
  };
  auto payload = hello.find("payload");
  if (payload != hello.end() && payload->is_object()) {
    auto canvas = payload->find("canvasHostUrl");
    if (canvas != payload->end() && canvas->is_string()) {
      const auto url = canvas->get<std::string>();
      gateway_logger()->info("Gateway provided canvasHostUrl: {}", url);
      announce("node-runtime:canvas-host-url", url);
    }
  }
  const auto a2ui = a2ui_host_url(ctx.config);
  gateway_logger()->info("A2UI host URL (derived from gateway): {}", a2ui);
  announce("node-runtime:a2ui-host-url", a2ui);
  const auto content = canvas_content_url(ctx.config);
  gateway_logger()->info("Canvas content URL (derived from gateway): {}", content);
  announce("node-runtime:canvas-content-url", content);
}

async::Task<NodeResult<OpenedSession>> open_session(ContextPtr ctx) {
  const auto& config = ctx->config;
  auto url = parse_gateway_url(config.gateway_url);
  if (!url) co_return std::unexpected(url.error());
  gateway_logger()->info("Connecting to Gateway: {}", config.gateway_url);

  auto socket = GatewaySocket::create(co_await asio::this_coro::executor, url->tls, ctx->clock);
  auto open = socket->open(*url, ctx->extra_ca_file);
  auto timeout = ctx->clock->sleep_for(ctx->timings.open);
  auto given_up = async::race(std::move(timeout), ctx->shutdown_signalled());
  auto raced = async::race(std::move(open), std::move(given_up));
  auto opened = co_await std::move(raced);
  if (opened.index() != 0) {
    socket->abort();
    if (std::get<1>(opened).index() == 0) {
      co_return std::unexpected(NodeError::timeout(
          fmt::format("Gateway connection timed out after {}s", whole_seconds(ctx->timings.open))));
    }
    co_return std::unexpected(NodeError::web_socket("Shutdown requested during connect"));
  }
  if (auto& failure = std::get<0>(opened)) {
    socket->abort();
    co_return std::unexpected(
        NodeError::web_socket(fmt::format("Connection failed: {}", *failure)));
  }
  socket->start_reader();

  // The challenge: anything else is dropped while waiting for it.
  std::optional<std::string> nonce;
  const auto challenge_deadline = Clock::now() + ctx->timings.challenge;
  for (;;) {
    auto next = next_until(*socket, challenge_deadline);
    auto m = co_await std::move(next);
    if (!m) {
      gateway_logger()->warn("Connect challenge timed out, proceeding without nonce (v1)");
      break;
    }
    if (m->kind == Inbound::Kind::End || m->kind == Inbound::Kind::Error) break;
    if (m->kind != Inbound::Kind::Text) continue;
    auto obj = parse_object(m->data);
    if (!obj || obj->value("type", nlohmann::json()) != "event" ||
        obj->value("event", nlohmann::json()) != "connect.challenge") {
      continue;
    }
    auto payload = obj->find("payload");
    if (payload == obj->end() || !payload->is_object()) continue;
    auto n = payload->find("nonce");
    if (n == payload->end() || !n->is_string()) continue;
    nonce = n->get<std::string>();
    gateway_logger()->info("Received connect challenge nonce: {}...", utf8_prefix(*nonce, 8));
    break;
  }

  const std::string request_id = pelto::encoding::uuid_v4();
  auto loading = load_identity(ctx->data_dir);
  DeviceIdentity identity = co_await std::move(loading);
  auto device = sign_device(identity, config, nonce);
  if (device) {
    gateway_logger()->info("Device identity: id={} (signed payload)", identity.device_id);
  } else {
    gateway_logger()->warn("Failed to sign device identity payload, connecting without device");
  }
  nlohmann::json params = connect_params(config, device);
  auto text = frame_to_json(GatewayReq{request_id, "connect", params});
  if (!text) {
    socket->abort();
    co_return std::unexpected(text.error());
  }
  auto sending = socket->send({}, WsMessage::text(std::move(*text)), ctx->timings.send);
  if (auto sent = co_await std::move(sending); !sent) {
    socket->abort();
    co_return std::unexpected(
        NodeError::web_socket(fmt::format("Failed to send connect: {}", sent.error())));
  }
  const auto commands = params.find("commands");
  gateway_logger()->info("Sent connect: role={} mode={} caps={} commands_count={}",
                         connect_role_text(config.role), connect_role_text(config.role),
                         caps_debug_text(params), commands == params.end() ? 0 : commands->size());

  // The response: the "res" with our id, or any "hello-ok".
  const auto deadline = Clock::now() + ctx->timings.handshake;
  std::optional<nlohmann::json> response;
  bool accepted = false;
  while (!response) {
    auto next = next_until(*socket, deadline);
    auto raced = async::race(std::move(next), ctx->shutdown_signalled());
    auto r = co_await std::move(raced);
    if (r.index() == 1) {
      socket->abort();
      co_return std::unexpected(NodeError::web_socket("Shutdown requested during handshake"));
    }
    auto& m = std::get<0>(r);
    if (!m) {
      socket->abort();
      co_return std::unexpected(NodeError::timeout("Handshake timed out"));
    }
    if (m->kind == Inbound::Kind::End || (m->kind == Inbound::Kind::Close)) {
      socket->abort();
      co_return std::unexpected(NodeError::web_socket("Connection closed during handshake"));
    }
    if (m->kind != Inbound::Kind::Text) continue;
    auto obj = parse_object(m->data);
    if (!obj) continue;
    const auto type = obj->value("type", nlohmann::json());
    if (type == "hello-ok") {
      accepted = true;
      response = std::move(*obj);
    } else if (type == "res") {
      auto id = obj->find("id");
      if (id == obj->end() || !id->is_string() || id->get<std::string>() != request_id) continue;
      auto ok = obj->find("ok");
      accepted = ok != obj->end() && ok->is_boolean() && ok->get<bool>();
      response = std::move(*obj);
    }
  }
  if (!accepted) {
    socket->abort();
    co_return std::unexpected(
        NodeError::web_socket(fmt::format("Handshake rejected: {}", rejection_reason(*response))));
  }
  gateway_logger()->info("Handshake succeeded");
  co_return OpenedSession{socket, std::move(*response)};
}

}  // namespace pelto::node_runtime
