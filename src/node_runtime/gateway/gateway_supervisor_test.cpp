#include "node_runtime/gateway/gateway_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "common/async/runtime.hpp"
#include "node_runtime/gateway/connection_state.hpp"
#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/node_runtime.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace pelto::node_runtime {
namespace {

using namespace testing;
using pelto::test::WsServer;
namespace async = pelto::async;

std::vector<std::string> states(const RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events_named("node-runtime:state-change")) {
    out.push_back(e.payload["state"].get<std::string>());
  }
  return out;
}

// (delay, attempt) of every "Reconnecting to Gateway in" line, in order.
std::vector<std::pair<std::uint64_t, std::uint32_t>> reconnect_lines(
    const pelto::log::Capture& capture) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  static const std::regex re("Reconnecting to Gateway in (\\d+)ms \\(attempt (\\d+)\\)");
  for (const auto& l : capture.lines()) {
    std::smatch m;
    if (std::regex_match(l.message, m, re)) out.emplace_back(std::stoull(m[1]), std::stoul(m[2]));
  }
  return out;
}

std::string unreachable_url() {
  WsServer gone;
  return gone.url();
}

TEST(Backoff, ExponentialPartAndCap) {
  const std::uint64_t expected[] = {5000, 10000, 20000, 40000, 60000, 60000, 60000};
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(backoff_base_ms(5000, n), expected[n]) << n;
  EXPECT_EQ(backoff_base_ms(5000, 63), 60000u);
  EXPECT_EQ(backoff_base_ms(5000, 64), 60000u);
  EXPECT_EQ(backoff_base_ms(5000, UINT32_MAX), 60000u);
  EXPECT_EQ(backoff_base_ms(0, 10), 0u);
  EXPECT_EQ(reconnect_delay_ms(0, 10), 0u);
  // Overflowing products fall back to the cap, which itself saturates.
  const std::uint64_t huge = UINT64_MAX / 4;
  EXPECT_EQ(backoff_base_ms(huge, 0), huge);
  EXPECT_EQ(backoff_base_ms(huge, 3), UINT64_MAX);
  EXPECT_EQ(reconnect_delay_ms(UINT64_MAX, 5), UINT64_MAX);

  for (int i = 0; i < 500; ++i) {
    const auto d = reconnect_delay_ms(100, 0);
    ASSERT_GE(d, 100u);
    ASSERT_LE(d, 200u);
    const auto e = reconnect_delay_ms(5000, 2);
    ASSERT_GE(e, 20000u);
    ASSERT_LE(e, 21000u);
  }
}

TEST(Supervisor, FailedOpeningsBackOffUpToTheCap) {
  async::Runtime rt(2);
  pelto::test::TempDir dir;
  auto config = test_config(unreachable_url());
  config.reconnect_delay_ms = 10;  // cap 120 ms, jitter 0..10 ms
  auto sink = std::make_shared<RecordingEventSink>();
  auto ctx = make_context(config, dir, sink);
  pelto::log::Capture capture;
  auto supervisor = async::spawn(rt.executor(), supervise(ctx), "test supervisor");
  ASSERT_TRUE(sink->wait_for("node-runtime:reconnect-needed", 7, 5s));
  ctx->request_shutdown();
  ASSERT_TRUE(supervisor.wait_for(2s));

  const auto lines = reconnect_lines(capture);
  ASSERT_GE(lines.size(), 7u);
  const std::uint64_t lows[] = {10, 20, 40, 80, 120, 120, 120};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[i].second, i + 1);
    EXPECT_GE(lines[i].first, lows[i]) << i;
    EXPECT_LE(lines[i].first, lows[i] + 10) << i;
  }
  const auto errors = sink->events_named("node-runtime:state-change");
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0].payload["state"], "connecting");
  EXPECT_EQ(errors[1].payload["state"], "error");
  EXPECT_EQ(errors[1].payload["error"].get<std::string>().rfind(
                "WebSocket error: Connection failed: ", 0),
            0u);
  EXPECT_EQ(errors[2].payload["state"], "reconnecting");
  EXPECT_TRUE(capture.contains("Gateway connection error: WebSocket error: Connection failed: "));
  auto s = states(*sink);
  EXPECT_EQ(s.back(), "disconnected");
  EXPECT_EQ(std::count(s.begin(), s.end(), "disconnected"), 1);
  EXPECT_EQ(
      sink->events_named("node-runtime:reconnect-needed")[0].payload.dump(),
      R"({"principalKey":"[\"https://srv.example\",null,null]","avatarId":"avatar-1","nodeId":"node-1"})");
}

TEST(Supervisor, HandshakeThenDropRestartsAtAttemptOne) {
  async::Runtime rt(2);
  WsServer server;
  pelto::test::TempDir dir;
  auto config = test_config(server.url());
  config.reconnect_delay_ms = 10;
  auto sink = std::make_shared<RecordingEventSink>();
  auto ctx = make_context(config, dir, sink);
  pelto::log::Capture capture;
  auto supervisor = async::spawn(rt.executor(), supervise(ctx), "test supervisor");
  for (int i = 0; i < 3; ++i) {
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(accept_handshake(*peer));
    ASSERT_TRUE(sink->wait_for("node-runtime:a2ui-host-url", i + 1, 5s));
    peer->close();
    ASSERT_TRUE(sink->wait_for("node-runtime:reconnect-needed", i + 1, 5s));
  }
  ctx->request_shutdown();
  ASSERT_TRUE(supervisor.wait_for(5s));
  const auto lines = reconnect_lines(capture);
  ASSERT_GE(lines.size(), 3u);
  for (const auto& [delay, attempt] : lines) {
    EXPECT_EQ(attempt, 1u);
    EXPECT_LE(delay, 20u);
  }
  EXPECT_EQ(capture.count("Gateway connection closed normally"), lines.size());
  const auto s = states(*sink);
  const std::vector<std::string> cycle{"connecting", "connected", "disconnected", "reconnecting"};
  ASSERT_GE(s.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(s[i], cycle[i % 4]) << i;
}

TEST(Supervisor, ShutdownDuringTheDelayReportsDisconnectedOnce) {
  async::Runtime rt(2);
  pelto::test::TempDir dir;
  auto config = test_config(unreachable_url());
  config.reconnect_delay_ms = 60000;
  auto sink = std::make_shared<RecordingEventSink>();
  auto ctx = make_context(config, dir, sink);
  pelto::log::Capture capture;
  auto supervisor = async::spawn(rt.executor(), supervise(ctx), "test supervisor");
  ASSERT_TRUE(sink->wait_for("node-runtime:reconnect-needed", 1, 5s));
  const auto start = std::chrono::steady_clock::now();
  ctx->request_shutdown();
  ASSERT_TRUE(supervisor.wait_for(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(states(*sink),
            (std::vector<std::string>{"connecting", "error", "reconnecting", "disconnected"}));
  EXPECT_TRUE(capture.contains("Shutdown during reconnect delay"));
}

TEST(Supervisor, ShutdownBeforeStartAndDuringASession) {
  async::Runtime rt(2);
  pelto::test::TempDir dir;
  {
    // Requested before the supervisor runs: the level is seen, nothing is attempted.
    auto sink = std::make_shared<RecordingEventSink>();
    auto ctx = make_context(test_config(unreachable_url()), dir, sink);
    ctx->request_shutdown();
    auto supervisor = async::spawn(rt.executor(), supervise(ctx), "test supervisor");
    ASSERT_TRUE(supervisor.wait_for(2s));
    EXPECT_TRUE(sink->events().empty());  // already disconnected
  }
  WsServer server;
  auto sink = std::make_shared<RecordingEventSink>();
  auto ctx = make_context(test_config(server.url()), dir, sink);
  auto supervisor = async::spawn(rt.executor(), supervise(ctx), "test supervisor");
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(accept_handshake(*peer));
  ASSERT_TRUE(sink->wait_for("node-runtime:state-change", 2, 5s));
  ctx->request_shutdown();
  ASSERT_TRUE(supervisor.wait_for(3s));
  EXPECT_EQ(states(*sink), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_TRUE(sink->events_named("node-runtime:reconnect-needed").empty());
  EXPECT_TRUE(peer->wait_closed());
  // The supervisor empties the writer slot after every session.
  EXPECT_FALSE(ctx->writer->socket);
}

async::Task<void> set_primary(std::shared_ptr<NodeRuntime> rt, std::optional<std::string> avatar) {
  auto p = co_await rt->primary_avatar().lock();
  *p = std::move(avatar);
}

async::Task<void> register_context(std::shared_ptr<NodeRuntime> rt, ContextPtr ctx) {
  auto table = co_await rt->connections().lock();
  table->insert(ctx->config.avatar_id, AvatarConnection{ctx, {}});
}

async::Task<void> remove_avatar(std::shared_ptr<NodeRuntime> rt, std::string avatar) {
  auto table = co_await rt->connections().lock();
  table->erase(avatar);
}

struct TrayFixture {
  async::Runtime rt{2};
  pelto::test::TempDir dir;
  std::atomic<int> rebuilds{0};
  std::shared_ptr<TrayStatus> menu = std::make_shared<TrayStatus>([this] { ++rebuilds; });
  std::shared_ptr<NodeRuntime> runtime = NodeRuntime::create();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();

  ContextPtr context(std::string avatar) {
    auto config = test_config("ws://127.0.0.1:1/");
    config.avatar_id = std::move(avatar);
    auto ctx = make_context(config, dir, sink);
    ctx->runtime = runtime;
    ctx->menu = menu;
    rt.block_on(register_context(runtime, ctx));
    return ctx;
  }
  void change(const ContextPtr& ctx, ConnectionState s,
              std::optional<std::string> error = std::nullopt) {
    rt.block_on(state_change_event(ctx, s, std::move(error)));
  }
};

TEST(StateChange, TrayFollowsOnlyThePrimaryAvatar) {
  TrayFixture f;
  auto primary = f.context("avatar-1");
  auto other = f.context("avatar-2");
  f.rt.block_on(set_primary(f.runtime, "avatar-1"));

  f.change(primary, ConnectionState::Connecting);  // nothing shown yet: stays cleared
  EXPECT_FALSE(f.menu->node_status());
  f.change(primary, ConnectionState::Connected);
  EXPECT_TRUE(f.menu->menu_node_connected());
  EXPECT_EQ(f.menu->node_status(), std::make_pair(std::string("Ava"), std::string("connected")));
  f.change(other, ConnectionState::Error, "boom");  // not primary: tray untouched
  EXPECT_EQ(f.menu->node_status()->second, "connected");
  f.change(primary, ConnectionState::Disconnected);
  f.change(primary, ConnectionState::Reconnecting);  // no status held: nothing to change
  EXPECT_FALSE(f.menu->node_status());
  f.change(primary, ConnectionState::Connected);
  f.change(primary, ConnectionState::Connecting);
  EXPECT_EQ(f.menu->node_status()->second, "connecting");
  f.change(primary, ConnectionState::Error, "x");
  EXPECT_EQ(f.menu->node_status()->second, "error");
  EXPECT_TRUE(f.menu->menu_node_connected());

  // Same state without text: one event; with text: another.
  const auto before = f.sink->events().size();
  f.change(primary, ConnectionState::Error);
  EXPECT_EQ(f.sink->events().size(), before);
  f.change(primary, ConnectionState::Error, "again");
  EXPECT_EQ(f.sink->events().size(), before + 1);

  // Without a primary avatar nothing reaches the tray.
  f.rt.block_on(set_primary(f.runtime, std::nullopt));
  f.change(primary, ConnectionState::Disconnected);
  EXPECT_TRUE(f.menu->menu_node_connected());
}

TEST(StateChange, ReplacedContextReportsNothing) {
  TrayFixture f;
  f.rt.block_on(set_primary(f.runtime, "avatar-1"));
  auto old_ctx = f.context("avatar-1");
  f.change(old_ctx, ConnectionState::Connected);
  auto new_ctx = f.context("avatar-1");  // replaces the entry
  f.change(new_ctx, ConnectionState::Connected);
  const auto events = f.sink->events().size();
  const int rebuilds = f.rebuilds.load();

  // The old supervisor winds down late: its disconnected must not cover the live one.
  f.change(old_ctx, ConnectionState::Disconnected);
  EXPECT_FALSE(old_ctx->emit("node-runtime:reconnect-needed", nlohmann::ordered_json::object()));
  EXPECT_EQ(f.sink->events().size(), events);
  EXPECT_EQ(f.rebuilds.load(), rebuilds);
  EXPECT_TRUE(f.menu->menu_node_connected());

  // A removed avatar is just as stale.
  f.rt.block_on(remove_avatar(f.runtime, "avatar-1"));
  f.change(new_ctx, ConnectionState::Disconnected);
  EXPECT_EQ(f.sink->events().size(), events);
}

}  // namespace
}  // namespace pelto::node_runtime
