#pragma once
// Shared by the gateway tests: a node configuration, a context over a temporary data
// directory, and the gateway's side of the handshake played on a test WebSocket server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/gateway/gateway_connection.hpp"
#include "node_runtime/gateway/gateway_supervisor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime::testing {

using namespace std::chrono_literals;

inline NodeConfig test_config(std::string url, NodeRole role = NodeRole::Node) {
  NodeConfig c;
  c.gateway_url = std::move(url);
  c.client_id = "client-1";
  c.node_id = "node-1";
  c.instance_id = "inst-1";
  c.device_name = "Test Mac";
  c.platform = "macos";
  c.device_family = "Mac";
  c.version = "1.2.3";
  c.locale = "en-US";
  c.avatar_id = "avatar-1";
  c.avatar_name = "Ava";
  c.server_url = "https://srv.example/";
  c.role = role;
  return c;
}

// Fast bounds so failing paths end quickly.
inline GatewayTimings fast_timings() {
  GatewayTimings t;
  t.open = 3s;
  t.challenge = 300ms;
  t.handshake = 2s;
  t.send = 2s;
  t.close = 1s;
  return t;
}

inline ContextPtr make_context(
    const NodeConfig& config, const pelto::test::TempDir& dir,
    std::shared_ptr<RecordingEventSink> sink,
    std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock()) {
  auto ctx = std::make_shared<ConnectionContext>(config, dir.path(), std::move(sink));
  ctx->timings = fast_timings();
  ctx->clock = std::move(clock);
  return ctx;
}

// A running session task with its result.
struct SessionRun {
  std::shared_ptr<std::optional<NodeResult<>>> result =
      std::make_shared<std::optional<NodeResult<>>>();
  pelto::async::TaskHandle handle;

  bool wait(std::chrono::milliseconds timeout = 5s) const { return handle.wait_for(timeout); }
};

inline pelto::async::Task<void> run_into(ContextPtr ctx,
                                         std::shared_ptr<std::optional<NodeResult<>>> out) {
  auto connection = gateway_connection_task(ctx);
  *out = co_await std::move(connection);
}

inline SessionRun start_session(pelto::async::Runtime& rt, const ContextPtr& ctx) {
  SessionRun run;
  run.handle = pelto::async::spawn(rt.executor(), run_into(ctx, run.result), "test session");
  return run;
}

inline pelto::async::Task<void> supervise(ContextPtr ctx) {
  auto supervising = gateway_supervisor(std::move(ctx));
  co_await std::move(supervising);
}

inline nlohmann::json challenge(const std::string& nonce) {
  return {{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", nonce}}}};
}

// Plays the gateway up to hello-ok; returns the connect request the node sent.
inline std::optional<nlohmann::json> accept_handshake(
    pelto::test::WsPeer& peer, const std::string& nonce = "nonce-1234567890",
    nlohmann::json hello_payload = nlohmann::json::object()) {
  peer.send_json(challenge(nonce));
  auto connect = peer.recv_json();
  if (!connect) return std::nullopt;
  peer.send_json(
      {{"type", "res"}, {"id", (*connect)["id"]}, {"ok", true}, {"payload", hello_payload}});
  return connect;
}

// Plays the gateway's invocation of `command` and answers the node's result params
// (skipping the session's other frames), or nothing when none came.
inline std::optional<nlohmann::json> invoke_over(pelto::test::WsPeer& peer, const std::string& id,
                                                 const std::string& command,
                                                 nlohmann::json params) {
  peer.send_json(
      {{"type", "event"},
       {"event", "node.invoke.request"},
       {"payload", {{"id", id}, {"nodeId", "node-1"}, {"command", command}, {"params", params}}}});
  for (int i = 0; i < 50; ++i) {
    auto frame = peer.recv_json();
    if (!frame) return std::nullopt;
    if (frame->value("method", "") == "node.invoke.result" && (*frame)["params"]["id"] == id) {
      return (*frame)["params"];
    }
  }
  return std::nullopt;
}

// Polls the captured log for a line containing `text`.
inline bool wait_log(const pelto::log::Capture& capture, std::string_view text,
                     std::chrono::milliseconds timeout = 5s) {
  return pelto::test::eventually([&] { return capture.contains(text); }, timeout);
}

// Verifies an Ed25519 signature with the openssl command line, which shares nothing
// with the node's signing code. `public_key` is the 32 raw bytes.
inline bool openssl_verifies(const std::filesystem::path& dir, std::string_view public_key,
                             std::string_view message, std::string_view signature) {
  // SubjectPublicKeyInfo for Ed25519 is a fixed 12-byte prefix and the raw key.
  const std::string spki =
      std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + std::string(public_key);
  const auto pem = "-----BEGIN PUBLIC KEY-----\n" + pelto::encoding::base64_encode(spki) +
                   "\n-----END PUBLIC KEY-----\n";
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const auto key = write("verify-key.pem", pem);
  const auto msg = write("verify-msg.bin", message);
  const auto sig = write("verify-sig.bin", signature);
  const auto command = "openssl pkeyutl -verify -pubin -inkey '" + key + "' -rawin -in '" + msg +
                       "' -sigfile '" + sig + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace pelto::node_runtime::testing
