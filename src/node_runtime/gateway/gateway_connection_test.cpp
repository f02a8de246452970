#include "node_runtime/gateway/gateway_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "common/async/cancellation_token.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/gateway/device_identity.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime {
namespace {

using namespace testing;
using pelto::test::WsServer;
namespace async = pelto::async;
namespace enc = pelto::encoding;

std::set<std::string> keys_of(const nlohmann::json& obj) {
  std::set<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key());
  return out;
}

std::vector<std::string> names(const RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    out.push_back(e.name == "node-runtime:state-change"
                      ? "state:" + e.payload["state"].get<std::string>()
                      : e.name);
  }
  return out;
}

// Rebuilds the signed text from what the gateway received and checks it with openssl.
void expect_verified_signature(const pelto::test::TempDir& dir, const nlohmann::json& params,
                               const NodeConfig& config, const std::string& version_and_tail) {
  const auto& device = params["device"];
  auto pub = enc::base64url_decode(device["publicKey"].get<std::string>());
  auto sig = enc::base64url_decode(device["signature"].get<std::string>());
  ASSERT_TRUE(pub);
  ASSERT_TRUE(sig);
  EXPECT_EQ(pub->size(), 32u);
  EXPECT_EQ(device["id"], enc::sha256_hex(*pub));
  const auto role = params["role"].get<std::string>();
  std::string payload = version_and_tail.substr(0, 2) + "|" + device["id"].get<std::string>() +
                        "|" + config.client_id + "|" + role + "|" + role + "||" +
                        std::to_string(device["signedAt"].get<std::int64_t>()) + "|" +
                        config.token.value_or("") + version_and_tail.substr(2);
  EXPECT_TRUE(openssl_verifies(dir.path(), *pub, payload, *sig)) << payload;
}

// A session started against `server`, with the socket the server took for it; the log is
// captured from before the start.
struct AcceptedSession {
  AcceptedSession(
      async::Runtime& rt, WsServer& server, const pelto::test::TempDir& dir,
      const NodeConfig& config,
      std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock())
      : ctx(make_context(config, dir, sink, std::move(clock))),
        run(start_session(rt, ctx)),
        peer(server.accept()) {}

  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  pelto::log::Capture capture;
  ContextPtr ctx;
  SessionRun run;
  std::shared_ptr<pelto::test::WsPeer> peer;
};

class GatewayHandshake : public ::testing::TestWithParam<bool> {};

TEST_P(GatewayHandshake, SignedConnectTranscript) {
  async::Runtime rt(2);  // first, so it outlives every socket
  const bool tls = GetParam();
  WsServer server({.tls = tls});
  pelto::test::TempDir dir;
  auto config = test_config(server.url("/gw"));
  config.token = "secret-token";
  auto sink = std::make_shared<RecordingEventSink>();
  auto ctx = make_context(config, dir, sink);
  if (tls) ctx->extra_ca_file = server.ca()->write_ca_file(dir.path());
  auto run = start_session(rt, ctx);

  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request_target(), "/gw");
  EXPECT_FALSE(peer->request_headers().contains("user-agent"));
  peer->send_json({{"type", "event"}, {"event", "other"}, {"payload", nullptr}});
  peer->send_json(challenge("nonce-0123456789"));
  auto raw = peer->recv();
  ASSERT_TRUE(raw);
  auto connect = nlohmann::json::parse(*raw);
  EXPECT_EQ(connect.dump(), *raw);  // compact, every object's keys in byte order
  EXPECT_EQ(connect["type"], "req");
  EXPECT_EQ(connect["method"], "connect");
  EXPECT_TRUE(std::regex_match(
      connect["id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const auto& params = connect["params"];
  EXPECT_EQ(keys_of(params),
            (std::set<std::string>{"minProtocol", "maxProtocol", "client", "role", "scopes", "auth",
                                   "caps", "commands", "locale", "userAgent", "device",
                                   "capabilityDescriptors"}));
  EXPECT_EQ(params["auth"]["token"], "secret-token");
  EXPECT_EQ(params["device"]["nonce"], "nonce-0123456789");
  EXPECT_EQ(params["device"]["id"], device_identity_load(dir.path()).device_id);
  expect_verified_signature(dir, params, config, "v2|nonce-0123456789");

  // Not published before hello-ok.
  auto early = rt.block_on(send_frame(ctx->writer, WsMessage::text("early")));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kSinkNotAvailable);

  peer->send_json({{"type", "res"}, {"id", "someone-else"}, {"ok", true}});
  peer->send_json({{"type", "res"},
                   {"id", connect["id"]},
                   {"ok", true},
                   {"payload", {{"canvasHostUrl", "https://canvas.example/host"}}}});
  ASSERT_TRUE(sink->wait_for("node-runtime:canvas-content-url", 1, 5s));
  auto hosts = sink->events_named("node-runtime:canvas-host-url");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].payload.dump(),
            R"({"avatarId":"avatar-1","url":"https://canvas.example/host"})");
  const std::string base = (tls ? "https" : "http") + server.url("/gw").substr(tls ? 3 : 2);
  EXPECT_EQ(sink->events_named("node-runtime:a2ui-host-url")[0].payload["url"],
            base + "/__quillon__/a2ui/?platform=desktop");
  EXPECT_EQ(sink->events_named("node-runtime:canvas-content-url")[0].payload["url"],
            base + "/__quillon__/canvas/?platform=desktop");

  auto sent = rt.block_on(send_frame(ctx->writer, WsMessage::text("after hello")));
  EXPECT_TRUE(sent);
  EXPECT_EQ(peer->recv(), "after hello");
  peer->send(R"({"type":"ping"})");
  EXPECT_EQ(peer->recv(), R"({"type":"pong"})");

  peer->close();
  ASSERT_TRUE(run.wait());
  ASSERT_TRUE(run.result->has_value());
  EXPECT_TRUE(**run.result);
  EXPECT_EQ(names(*sink),
            (std::vector<std::string>{"state:connected", "node-runtime:canvas-host-url",
                                      "node-runtime:a2ui-host-url",
                                      "node-runtime:canvas-content-url", "state:disconnected"}));
  EXPECT_EQ(
      sink->events()[0].payload.dump(),
      R"({"principalKey":"[\"https://srv.example\",null,null]","avatarId":"avatar-1","nodeId":"node-1","state":"connected","error":null})");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GatewayHandshake, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(GatewayHandshakeCases, ClientWithoutTokenOrNonceSignsV1AndTakesHelloOk) {
  async::Runtime rt(2);  // first, so it outlives every socket
  WsServer server;
  pelto::test::TempDir dir;
  const auto config = test_config(server.url(), NodeRole::Client);
  AcceptedSession session(rt, server, dir, config);
  auto& [sink, capture, ctx, run, peer] = session;
  ASSERT_TRUE(peer);
  // A challenge without a string nonce is not a challenge.
  peer->send_json({{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", 7}}}});
  auto connect = peer->recv_json();
  ASSERT_TRUE(connect);
  EXPECT_TRUE(capture.contains("Connect challenge timed out, proceeding without nonce (v1)"));
  const auto& params = (*connect)["params"];
  EXPECT_EQ(keys_of(params), (std::set<std::string>{"minProtocol", "maxProtocol", "client", "role",
                                                    "scopes", "locale", "userAgent", "device"}));
  EXPECT_EQ(params["client"]["mode"], "client");
  EXPECT_FALSE(params["device"].contains("nonce"));
  expect_verified_signature(dir, params, config, "v1");
  // The line is written once the send completes, which may be after the peer has the frame.
  EXPECT_TRUE(pelto::test::eventually([&] {
    return capture.contains("Sent connect: role=client mode=client caps=None commands_count=0");
  }));

  peer->send_json({{"type", "hello-ok"}});
  ASSERT_TRUE(sink->wait_for("node-runtime:state-change", 1, 5s));
  EXPECT_EQ(sink->events()[0].payload["state"], "connected");
  ctx->request_shutdown();
  ASSERT_TRUE(run.wait());
  EXPECT_TRUE(**run.result);
  EXPECT_TRUE(capture.contains("Shutdown requested, closing connection"));
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(peer->close_code().has_value());
}

TEST(GatewayHandshakeCases, RejectionsAndEarlyEnds) {
  async::Runtime rt(2);  // first, so it outlives every socket
  WsServer server;
  pelto::test::TempDir dir;
  struct Case {
    const char* label;
    std::optional<nlohmann::json> answer;  // nothing: the gateway closes instead
    std::string error;
  };
  const Case cases[] = {
      {"message", nlohmann::json{{"ok", false}, {"error", {{"message", "bad token"}}}},
       "WebSocket error: Handshake rejected: bad token"},
      {"string", nlohmann::json{{"ok", false}, {"error", "nope"}},
       "WebSocket error: Handshake rejected: nope"},
      {"object without message", nlohmann::json{{"ok", false}, {"error", {{"code", 4}}}},
       "WebSocket error: Handshake rejected: unknown reason"},
      {"ok not boolean", nlohmann::json{{"ok", "true"}},
       "WebSocket error: Handshake rejected: unknown reason"},
      {"closed", std::nullopt, "WebSocket error: Connection closed during handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sink = std::make_shared<RecordingEventSink>();
    auto ctx = make_context(test_config(server.url()), dir, sink);
    auto run = start_session(rt, ctx);
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->send_json(challenge("n"));
    auto connect = peer->recv_json();
    ASSERT_TRUE(connect);
    peer->send("not json at all");
    if (c.answer) {
      auto answer = *c.answer;
      answer["type"] = "res";
      answer["id"] = (*connect)["id"];
      peer->send_json(answer);
    } else {
      peer->close();
    }
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.result->has_value());
    ASSERT_FALSE(**run.result);
    EXPECT_EQ((*run.result)->error().display(), c.error);
    EXPECT_TRUE(sink->events().empty());  // an opening that fails reports nothing itself
  }
}

TEST(GatewayHandshakeCases, OpeningFailures) {
  async::Runtime rt(2);  // first, so it outlives every socket
  pelto::test::TempDir dir;
  auto run_with = [&](std::string url, std::optional<std::filesystem::path> ca = std::nullopt) {
    auto ctx =
        make_context(test_config(std::move(url)), dir, std::make_shared<RecordingEventSink>());
    ctx->extra_ca_file = std::move(ca);
    auto run = start_session(rt, ctx);
    EXPECT_TRUE(run.wait());
    EXPECT_TRUE(run.result->has_value() && !**run.result);
    return (*run.result)->error().display();
  };
  EXPECT_EQ(run_with("::nope").rfind("WebSocket error: Invalid gateway URL: ", 0), 0u);

  // A self-signed certificate that nothing trusts is refused, even with an extra CA.
  WsServer untrusted({.tls = true, .self_signed_untrusted = true});
  const auto refused = run_with(untrusted.url(), untrusted.ca()->write_ca_file(dir.path()));
  EXPECT_EQ(refused.rfind("WebSocket error: Connection failed: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  EXPECT_EQ(untrusted.connection_count(), 0u);

  // The test CA is not in the system store.
  WsServer tls({.tls = true});
  EXPECT_NE(run_with(tls.url()).find("certificate verify failed"), std::string::npos);

  std::string closed_url;
  {
    WsServer gone;
    closed_url = gone.url();
  }
  EXPECT_EQ(run_with(closed_url).rfind("WebSocket error: Connection failed: ", 0), 0u);
}

// A TCP port that completes connections in the kernel but never answers the upgrade.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(GatewayHandshakeCases, WaitsEndOnShutdownOrTheirBound) {
  async::Runtime rt(2);  // first, so it outlives every socket
  pelto::test::TempDir dir;
  SilentListener silent;
  WsServer server;
  // The opening bound runs on the test's clock; the handshake's on the real one.
  auto clock = std::make_shared<pelto::test::ManualClock>();
  auto run_case = [&](const std::string& url, bool shutdown, auto&& gateway) {
    auto ctx = make_context(test_config(url), dir, std::make_shared<RecordingEventSink>(), clock);
    ctx->timings.open = 1s;
    ctx->timings.handshake = 500ms;
    auto run = start_session(rt, ctx);
    gateway();
    if (shutdown) ctx->request_shutdown();
    EXPECT_TRUE(run.wait());
    EXPECT_TRUE(run.result->has_value() && !**run.result);
    return (*run.result)->error().display();
  };
  // The n-th opening of this test is under way once its bound waits on the clock.
  auto opening_underway = [&clock](std::size_t n) {
    return
        [&clock, n] { ASSERT_TRUE(pelto::test::eventually([&] { return clock->sleeps() >= n; })); };
  };
  auto bound_passes = [&] {
    opening_underway(1)();
    clock->advance(1s);
  };
  EXPECT_EQ(run_case(silent.url(), false, bound_passes),
            "Timeout: Gateway connection timed out after 1s");
  EXPECT_EQ(run_case(silent.url(), true, opening_underway(2)),
            "WebSocket error: Shutdown requested during connect");
  std::shared_ptr<pelto::test::WsPeer> peer;
  auto connect_unanswered = [&] {
    peer = server.accept();
    ASSERT_TRUE(peer);
    peer->send_json(challenge("n"));
    ASSERT_TRUE(peer->recv_json());
  };
  EXPECT_EQ(run_case(server.url(), false, connect_unanswered), "Timeout: Handshake timed out");
  EXPECT_EQ(run_case(server.url(), true, connect_unanswered),
            "WebSocket error: Shutdown requested during handshake");
}

async::Task<void> add_pending_request(ContextPtr ctx, std::string id,
                                      async::ReplySlot<nlohmann::json> slot) {
  auto pending = co_await ctx->pending_requests.lock();
  pending->emplace(std::move(id), slot);
}

// A session's context on a fresh loopback server; the runtime is declared first so it
// outlives every socket.
class GatewaySessionLoop : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  WsServer server;
  pelto::test::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  ContextPtr ctx = make_context(test_config(server.url()), dir, sink);
};

// Takes the commands "x" and "y", notes each invocation as it reaches it (command, id, params),
// and answers its params once released.
class HeldDomain : public CommandHandler {
 public:
  std::vector<std::string> commands() const override { return {"x", "y"}; }
  async::Task<CommandResult> handle(InvokeRequest request, async::CancellationToken) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request.command + ":" + request.id + ":" + request.params.dump());
    }
    auto released = release_.cancelled();
    co_await std::move(released);
    co_return request.params;
  }
  // In order of command.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    auto out = seen_;
    std::sort(out.begin(), out.end());
    return out;
  }
  void release() { release_.cancel(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  async::CancellationToken release_;
};

TEST_F(GatewaySessionLoop, MessageLoopRoutesFrames) {
  auto domain = std::make_shared<HeldDomain>();
  ctx->dispatcher = std::make_shared<CommandDispatcher>();
  ASSERT_TRUE(ctx->dispatcher->register_handler(domain, "held"));
  ctx->wiring = SessionWiring{rt.executor(), {}, {}, {1h, 1h, 1h}};
  async::ReplySlot<nlohmann::json> answered, refused, abandoned;
  async::CancellationToken inv, other, left_running;
  ctx->pending_invokes->insert("inv-1", inv);
  ctx->pending_invokes->insert("inv-2", other);
  ctx->pending_invokes->insert("inv-3", left_running);

  pelto::log::Capture capture;
  auto run = start_session(rt, ctx);
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(accept_handshake(*peer));
  ASSERT_TRUE(sink->wait_for("node-runtime:state-change", 1, 5s));
  rt.block_on(add_pending_request(ctx, "q1", answered));
  rt.block_on(add_pending_request(ctx, "q2", refused));
  rt.block_on(add_pending_request(ctx, "q3", abandoned));

  peer->send(R"({"type":"res","id":"q1","ok":true,"payload":{"nodes":[]}})");
  peer->send(R"({"type":"res","id":"q2","ok":false})");
  peer->send(R"({"type":"res","id":"unknown","ok":true})");
  peer->send(R"({"type":"event","event":"node.invoke.cancel","payload":{"id":"inv-1"}})");
  peer->send(R"({"type":"event","event":"node.invoke.cancel","payload":{"id":2}})");
  peer->send(R"({"type":"event","event":"node.invoke.cancel","payload":"inv-2"})");
  peer->send(
      R"({"type":"event","event":"node.invoke.request","payload":{"id":"i9","command":"x"}})");
  peer->send(R"({"type":"req","id":"f1","method":"node.invoke","params":{"command":"y"}})");
  peer->send(R"({"type":"req","id":"f2","method":"node.other"})");
  peer->send(R"({"type":"bogus"})");
  peer->send(R"({"no":"type"})");
  peer->send(R"({"type":"pong"})");
  peer->send(R"({"type":"ping"})");
  EXPECT_EQ(peer->recv(), R"({"type":"pong"})");  // every frame before it was handled

  EXPECT_EQ(rt.block_on(answered.wait()), (nlohmann::json{{"nodes", nlohmann::json::array()}}));
  EXPECT_EQ(rt.block_on(refused.wait()), (nlohmann::json{{"error", nullptr}}));
  EXPECT_TRUE(inv.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  // The event names its own id; the request's params name none, so it runs under its frame's.
  ASSERT_TRUE(pelto::test::eventually([&] { return domain->seen().size() == 2; }));
  EXPECT_EQ(domain->seen(), (std::vector<std::string>{"x:i9:null", "y:f1:null"}));
  // The event is answered with the request "node.invoke.result", the request with its response.
  domain->release();
  std::map<std::string, nlohmann::json> answers;
  for (int i = 0; i < 2; ++i) {
    auto text = peer->recv();
    ASSERT_TRUE(text);
    auto frame = nlohmann::json::parse(*text);
    answers[frame.value("type", "")] = frame;
  }
  EXPECT_EQ(answers["req"]["method"], "node.invoke.result");
  EXPECT_EQ(answers["req"]["params"]["id"], "i9");
  EXPECT_EQ(answers["req"]["params"]["ok"], true);
  EXPECT_EQ(answers["res"]["id"], "f1");
  EXPECT_EQ(answers["res"]["ok"], true);
  EXPECT_TRUE(capture.contains("Unknown request method: node.other"));
  EXPECT_TRUE(capture.contains(
      "Failed to parse Gateway message: Internal error: Unknown protocol message type: bogus"));
  EXPECT_TRUE(capture.contains(
      "Failed to parse Gateway message: Internal error: Missing 'type' field in protocol message"));

  // The gateway goes away: what still waits is failed or cancelled.
  peer->abort();
  ASSERT_TRUE(run.wait());
  EXPECT_TRUE(**run.result);
  EXPECT_EQ(rt.block_on(abandoned.wait()), std::nullopt);
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(left_running.is_cancelled());
  EXPECT_TRUE(ctx->pending_invokes->empty());
  EXPECT_EQ(names(*sink).back(), "state:disconnected");
}

TEST(GatewaySession, HeartbeatEndsSessionWhenPongsStop) {
  async::Runtime rt(2);  // first, so it outlives every socket
  WsServer server;
  pelto::test::TempDir dir;
  auto config = test_config(server.url());
  config.heartbeat_interval_ms = 100;  // threshold max(300, 1000) = 1000 ms
  auto clock = std::make_shared<pelto::test::ManualClock>();
  AcceptedSession session(rt, server, dir, config, clock);
  auto& [sink, capture, ctx, run, peer] = session;
  ASSERT_TRUE(peer);
  ASSERT_TRUE(accept_handshake(*peer));
  const char* kTimedOut = "Gateway heartbeat timed out: ";
  // One interval on the test's clock: the heartbeat ticks and waits for the next one.
  auto tick = [&] {
    const auto begun = clock->sleeps();
    clock->advance(100ms);
    return pelto::test::eventually(
        [&] { return clock->sleeps() > begun || capture.contains(kTimedOut); });
  };
  // The first ping goes out at once; then the heartbeat waits on the clock, as the opening's
  // bound did before it.
  ASSERT_TRUE(peer->wait_pings(1));
  ASSERT_TRUE(pelto::test::eventually([&] { return clock->sleeps() >= 2; }));
  // Pings are answered while the gateway reads.
  // Each tick sends one more: the peer has read all four, so the last pong is not older than the
  // pause below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick());
  ASSERT_TRUE(peer->wait_pings(4));
  // The answer to this comes after every frame before it, the fourth pong among them, was handled.
  peer->send(R"({"type":"ping"})");
  ASSERT_EQ(peer->recv(), R"({"type":"pong"})");
  const auto paused_at = clock->now();
  peer->pause_reading(true);
  for (int i = 0; i < 50 && !capture.contains(kTimedOut); ++i) ASSERT_TRUE(tick());
  ASSERT_TRUE(capture.contains(kTimedOut));
  EXPECT_GE(clock->now() - paused_at, 1000ms);
  std::string line;
  for (const auto& l : capture.lines()) {
    if (l.message.starts_with(kTimedOut)) line = l.message;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("pong_idle=(\\d+)ms threshold=1000ms")));
  // The first tick at or past the threshold, not a later one.
  EXPECT_EQ(std::stoi(m[1]), 1000);

  peer->pause_reading(false);
  ASSERT_TRUE(peer->wait_closed());
  EXPECT_TRUE(peer->close_code().has_value());  // a close frame, not a dropped connection
  ASSERT_TRUE(run.wait());
  EXPECT_TRUE(**run.result);
  EXPECT_TRUE(capture.contains("Gateway connection deemed unhealthy, forcing reconnect"));
  EXPECT_EQ(heartbeat_threshold_ms(100), 1000u);
  EXPECT_EQ(heartbeat_threshold_ms(30000), 90000u);
  EXPECT_EQ(heartbeat_threshold_ms(UINT64_MAX), UINT64_MAX);
}

TEST_F(GatewaySessionLoop, SendToAPeerThatStopsReadingTimesOut) {
  ctx->timings.send = 300ms;
  auto run = start_session(rt, ctx);
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(accept_handshake(*peer));
  ASSERT_TRUE(sink->wait_for("node-runtime:state-change", 1, 5s));
  peer->pause_reading(true);
  const std::string chunk(1 << 20, 'x');
  std::optional<std::string> failure;
  for (int i = 0; i < 256 && !failure; ++i) {
    auto sent = rt.block_on(send_frame(ctx->writer, WsMessage::text(chunk)));
    if (!sent) failure = sent.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "WebSocket send timed out after 10s");
  peer->abort();
  ASSERT_TRUE(run.wait());
  EXPECT_EQ(ctx->writer->send_timeout, 300ms);
}

TEST(GatewaySession, SendWithoutSocketFailsAtOnce) {
  async::Runtime rt(1);
  auto slot = std::make_shared<WriterSlot>();
  const auto start = std::chrono::steady_clock::now();
  auto sent = rt.block_on(send_frame(slot, WsMessage::text("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "WebSocket sink not available");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(WriterSlot{}.send_timeout, 10s);  // the default bound
}

}  // namespace
}  // namespace pelto::node_runtime
