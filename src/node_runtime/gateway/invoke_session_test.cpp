// Invocations, node events and the device list over a live loopback session, with the
// test playing the gateway.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "node_runtime/gateway/invoke.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/gateway/tray_status.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelto::test::WsPeer;
using pelto::test::WsServer;
namespace async = pelto::async;

// The pages' event source: one handler at a time, called from the test thread.
class PageEvents {
 public:
  NodeEventSubscribe subscribe() {
    return [this](std::function<void(std::string)> handler) -> std::function<void()> {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
      return [this] {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
      };
    };
  }
  bool raise(const std::string& payload) {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    handler_(payload);
    return true;
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string)> handler_;
};

// Frames from the node, matched by a predicate; frames that do not match wait their turn.
class GatewayInbox {
 public:
  explicit GatewayInbox(std::shared_ptr<WsPeer> peer) : peer_(std::move(peer)) {}

  std::optional<json> next(const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds timeout = 5s) {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if (match(*it)) {
        json out = std::move(*it);
        stash_.erase(it);
        return out;
      }
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto text = peer_->recv(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!text) break;
      auto frame = json::parse(*text);
      EXPECT_EQ(frame.dump(), *text);  // compact, keys in byte order
      if (match(frame)) return frame;
      stash_.push_back(std::move(frame));
    }
    return std::nullopt;
  }

  std::optional<json> result_for(const std::string& id, std::chrono::milliseconds timeout = 5s) {
    return next(
        [&](const json& f) {
          return f.value("type", "") == "req" && f.value("method", "") == "node.invoke.result" &&
                 f["params"].value("id", "") == id;
        },
        timeout);
  }
  std::optional<json> response_for(const std::string& frame_id) {
    return next([&](const json& f) {
      return f.value("type", "") == "res" && f.value("id", "") == frame_id;
    });
  }

 private:
  std::shared_ptr<WsPeer> peer_;
  std::deque<json> stash_;
};

bool is_uuid(const json& id) {
  return id.is_string() &&
         std::regex_match(
             id.get<std::string>(),
             std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

json invoke_event(const std::string& id, const std::string& command, json params,
                  std::optional<std::uint64_t> timeout = {}) {
  json payload{
      {"id", id}, {"nodeId", "node-1"}, {"command", command}, {"params", std::move(params)}};
  if (timeout) payload["timeoutMs"] = *timeout;
  return {{"type", "event"}, {"event", "node.invoke.request"}, {"payload", payload}};
}

json cancel_event(const std::string& id) {
  return {{"type", "event"}, {"event", "node.invoke.cancel"}, {"payload", {{"id", id}}}};
}

json error_params(const std::string& id, const std::string& code, const std::string& message) {
  return {{"id", id},
          {"nodeId", "node-1"},
          {"ok", false},
          {"error", {{"code", code}, {"message", message}}}};
}

// The rows written once the writer has caught up.
std::size_t audit_rows(async::Runtime& rt, AuditLogger& audit, const std::string& row) {
  EXPECT_TRUE(testing::audit_flushed(rt, audit));
  std::size_t n = 0;
  for (const auto& line : testing::audit_lines(audit.dir())) {
    if (line["params"].is_object() && line["params"].value("row", "") == row) ++n;
  }
  return n;
}

// A session's context on a fresh loopback server with the test domain registered, on a runtime
// of `Threads` threads; the runtime is declared first so it outlives every socket.
template <std::size_t Threads>
class SessionOn : public ::testing::Test {
 protected:
  // The session with the dispatcher and no companions, its gateway past the handshake.
  void open_session() {
    ctx->dispatcher = dispatcher;
    ctx->wiring = SessionWiring{rt.executor(), {}, {}, {1h, 1h, 1h}};
    run = testing::start_session(rt, ctx);
    peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(testing::accept_handshake(*peer));
  }

  async::Runtime rt{Threads};
  WsServer server;
  pelto::test::TempDir dir;
  ContextPtr ctx = testing::make_context(testing::test_config(server.url("/gw")), dir,
                                         std::make_shared<RecordingEventSink>());
  std::shared_ptr<CommandDispatcher> dispatcher = [] {
    auto d = std::make_shared<CommandDispatcher>();
    d->register_handler(std::make_shared<testing::TestDomain>());
    return d;
  }();
  testing::SessionRun run;
  std::shared_ptr<WsPeer> peer;
};
using InvokeSession = SessionOn<4>;
using InvokeSessionOneThread = SessionOn<1>;

TEST_F(InvokeSession, OutcomeTable) {
  // A clock that stands still: no bucket refills while the table runs.
  const auto frozen = MonotonicClock::now();
  auto limiter = std::make_shared<RateLimiter>([frozen] { return frozen; });
  dispatcher->set_rate_limiter(limiter);
  auto audit = std::make_shared<AuditLogger>(dir.path());
  dispatcher->set_audit_logger(audit);
  ctx->dispatcher = dispatcher;
  ctx->menu = std::make_shared<TrayStatus>();
  PageEvents pages;
  ctx->wiring = SessionWiring{rt.executor(), pages.subscribe(), {}, {50ms, 1h, 2s}};
  pelto::log::Capture log;

  run = testing::start_session(rt, ctx);
  peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));
  GatewayInbox gateway(peer);

  // The device list: the session asks on its own, and the answer reaches the menu.
  auto list = gateway.next([](const json& f) { return f.value("method", "") == "node.list"; });
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (json{{"type", "req"}, {"id", (*list)["id"]}, {"method", "node.list"}}));
  peer->send_json(
      {{"type", "res"},
       {"id", (*list)["id"]},
       {"ok", true},
       {"payload", {{"nodes", json::array({{{"nodeId", "mac-1"}, {"displayName", "Mac"}}})}}}});
  ASSERT_TRUE(pelto::test::eventually([&] { return !ctx->menu->devices().empty(); }));
  ASSERT_EQ(ctx->menu->devices().size(), 1u);
  EXPECT_EQ(ctx->menu->devices()[0].display_name, "Mac");

  // The pages' node event for this avatar goes out as node.event.
  ASSERT_TRUE(pages.raise(R"({"avatarId":"other","kind":"skip"})"));
  ASSERT_TRUE(pages.raise(R"({"avatarId":"avatar-1","kind":"typing"})"));
  auto node_event =
      gateway.next([](const json& f) { return f.value("method", "") == "node.event"; });
  ASSERT_TRUE(node_event);
  EXPECT_TRUE(is_uuid((*node_event)["id"]));
  EXPECT_EQ((*node_event)["params"], (json{{"kind", "typing"}}));

  // A command the domain runs: the result as JSON text, and an audit line.
  peer->send_json(invoke_event("ok-1", "test.echo", {{"row", "ok"}, {"x", 1}}));
  auto ok = gateway.result_for("ok-1");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(is_uuid((*ok)["id"]));
  EXPECT_EQ((*ok)["params"], (json{{"id", "ok-1"},
                                   {"nodeId", "node-1"},
                                   {"ok", true},
                                   {"payloadJSON", R"({"row":"ok","x":1})"}}));
  EXPECT_EQ(audit_rows(rt, *audit, "ok"), 1u);

  peer->send_json(invoke_event("u-1", "nope.run", {{"row", "unknown"}}));
  auto unknown = gateway.result_for("u-1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["params"], error_params("u-1", "EXEC_ERROR", "Command not found: nope.run"));
  EXPECT_EQ(audit_rows(rt, *audit, "unknown"), 0u);

  peer->send_json(invoke_event("t-1", "test.fail", {{"row", "domain-timeout"}}));
  auto domain_timeout = gateway.result_for("t-1");
  ASSERT_TRUE(domain_timeout);
  EXPECT_EQ((*domain_timeout)["params"],
            error_params("t-1", "EXEC_ERROR", "Timeout: took too long"));
  ASSERT_EQ(audit_rows(rt, *audit, "domain-timeout"), 1u);

  const auto sent_at = std::chrono::steady_clock::now();
  peer->send_json(invoke_event("d-1", "test.sleep", {{"row", "deadline"}, {"ms", 10000}}, 300));
  // Meanwhile a cancel of a running command, and the direct form.
  peer->send_json(invoke_event("c-1", "test.sleep", {{"row", "cancel"}, {"ms", 10000}}));
  peer->send_json(cancel_event("c-1"));
  auto cancelled = gateway.result_for("c-1");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["params"],
            error_params("c-1", "ABORTED", "node invoke cancelled by gateway"));

  peer->send_json({{"type", "req"},
                   {"id", "f-1"},
                   {"method", "node.invoke"},
                   {"params", {{"command", "test.echo"}, {"params", {{"row", "direct"}}}}}});
  auto direct = gateway.response_for("f-1");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct,
            (json{{"type", "res"}, {"id", "f-1"}, {"ok", true}, {"payload", {{"row", "direct"}}}}));
  EXPECT_EQ(audit_rows(rt, *audit, "direct"), 1u);

  // Without id or requestId the invocation is known by its frame id, also to cancel it.
  peer->send_json(
      {{"type", "req"},
       {"id", "f-2"},
       {"method", "node.invoke"},
       {"params",
        {{"command", "test.sleep"}, {"params", {{"row", "direct-cancel"}, {"ms", 10000}}}}}});
  peer->send_json(cancel_event("f-2"));
  auto direct_cancel = gateway.response_for("f-2");
  ASSERT_TRUE(direct_cancel);
  EXPECT_EQ(
      *direct_cancel,
      (json{{"type", "res"},
            {"id", "f-2"},
            {"ok", false},
            {"error", {{"code", "ABORTED"}, {"message", "node invoke cancelled by gateway"}}}}));

  auto deadline = gateway.result_for("d-1", 5s);
  ASSERT_TRUE(deadline);
  const auto took = std::chrono::steady_clock::now() - sent_at;
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_EQ((*deadline)["params"], error_params("d-1", "TIMEOUT", "Command timed out after 300ms"));
  EXPECT_EQ(audit_rows(rt, *audit, "deadline"), 0u);
  EXPECT_EQ(audit_rows(rt, *audit, "cancel"), 0u);
  EXPECT_EQ(audit_rows(rt, *audit, "direct-cancel"), 0u);

  // The fs bucket holds 20; the 21st in the same instant is refused.
  for (int i = 0; i < 20; ++i) {
    peer->send_json(invoke_event("fs-" + std::to_string(i), "fs.stat", {{"row", "fs"}}));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = gateway.result_for("fs-" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["params"]["ok"], true);
  }
  // A refused invocation answers with the limiter's text and leaves no audit row.
  auto expect_refused = [&](const std::string& id, const std::string& command,
                            const std::string& row, const std::string& message) {
    peer->send_json(invoke_event(id, command, {{"row", row}}));
    auto refused = gateway.result_for(id);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["params"], error_params(id, "EXEC_ERROR", message));
    EXPECT_EQ(audit_rows(rt, *audit, row), 0u);
  };
  expect_refused("fs-20", "fs.stat", "fs-refused",
                 "Execution failed: Rate limit exceeded for domain 'fs': too many requests");
  EXPECT_EQ(audit_rows(rt, *audit, "fs"), 20u);

  while (limiter->take_global()) {
  }
  expect_refused("g-1", "test.echo", "global",
                 "Execution failed: Rate limit exceeded: too many commands per second (global)");

  // Each entry goes once its answer is written, which may be a moment after the gateway read it.
  EXPECT_TRUE(pelto::test::eventually([&] { return ctx->pending_invokes->empty(); }));
  peer->close();
  ASSERT_TRUE(run.wait());
  EXPECT_FALSE(pages.raise(R"({"avatarId":"avatar-1"})"));  // unsubscribed with the session
}

TEST_F(InvokeSession, SessionEndCancelsRunningInvocations) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  peer->send_json(invoke_event("long-1", "test.sleep", {{"ms", 10000}}));
  ASSERT_TRUE(pelto::test::eventually([&] { return !ctx->pending_invokes->empty(); }));
  ASSERT_EQ(ctx->pending_invokes->size(), 1u);
  peer->close();
  ASSERT_TRUE(run.wait());
  EXPECT_TRUE(pelto::test::eventually([&] { return ctx->pending_invokes->empty(); }));
}

// test.held hands its work to the blocking pool, where it waits until the test opens the gate.
class HeldDomain : public CommandHandler {
 public:
  std::vector<std::string> commands() const override { return {"test.held"}; }
  async::Task<CommandResult> handle(InvokeRequest, async::CancellationToken) override {
    // The work holds the gate itself: it may outlive a test that failed before opening it.
    std::function<void()> hold = [gate = gate_] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    };
    auto holding = async::run_blocking(std::move(hold));
    co_await std::move(holding);
    co_return json{{"held", true}};
  }
  bool wait_started(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(gate_->mutex);
    return gate_->cv.wait_for(lock, timeout, [this] { return gate_->started > 0; });
  }
  void open() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The first step of an invocation runs on the thread that read its frame. On a runtime of one
// thread, a domain whose work waits on the blocking pool must still give that thread back: the
// next frame of the same connection is read and answered while the first waits.
TEST_F(InvokeSessionOneThread, AWaitingDomainLeavesTheReadingThreadFree) {
  auto held = std::make_shared<HeldDomain>();
  dispatcher->register_handler(held);
  ASSERT_NO_FATAL_FAILURE(open_session());
  GatewayInbox gateway(peer);
  struct OpenOnExit {
    HeldDomain& domain;
    ~OpenOnExit() { domain.open(); }
  } open_on_exit{*held};

  peer->send_json(invoke_event("held-1", "test.held", json::object()));
  ASSERT_TRUE(held->wait_started());
  peer->send_json(invoke_event("echo-1", "test.echo", {{"x", 1}}));
  auto echo = gateway.result_for("echo-1");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["params"]["payloadJSON"], R"({"x":1})");

  held->open();
  auto answer = gateway.result_for("held-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["params"]["payloadJSON"], R"({"held":true})");
  peer->close();
  EXPECT_TRUE(run.wait());
}

// Answers at once and notes which invocations it ran, by connection and number.
class CountingDomain : public CommandHandler {
 public:
  std::vector<std::string> commands() const override { return {"test.count"}; }
  async::Task<CommandResult> handle(InvokeRequest request, async::CancellationToken) override {
    {
      std::lock_guard lock(mutex);
      ran.emplace(request.params["c"].get<int>(), request.params["i"].get<int>());
    }
    co_return std::move(request.params);
  }
  std::mutex mutex;
  std::set<std::pair<int, int>> ran;
};

WallClock::time_point slow_on_the_writer() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  if (std::string_view(name) == "audit-writer") std::this_thread::sleep_for(20ms);
  return WallClock::now();
}

// Ten avatars' connections, each with its own logger over one folder as the app has them, send
// 1,000 invocations each in waves of 100, every connection at once. After the fifth wave is
// out the app quits (every connection told to stop, as the quit's disconnect does) while that
// wave is still being answered. Once the sessions have ended, with no flush by the test, every
// invocation whose domain ran has its line exactly once, and a connection's lines follow its
// waves, each wave sent only once the one before was answered.
TEST(InvokeAudit, EveryLineOfTenThousandInvocationsWrittenOnceInOrderAfterAQuit) {
  constexpr int kConnections = 10;
  constexpr int kWaves = 10;
  constexpr int kWave = 100;
  constexpr int kQuitAfter = 5;  // waves sent before the quit
  async::Runtime rt{4};
  WsServer server;
  pelto::test::TempDir dir;
  auto domain = std::make_shared<CountingDomain>();
  struct Connection {
    ContextPtr ctx;
    testing::SessionRun run;
    std::shared_ptr<WsPeer> peer;
  };
  std::vector<Connection> connections;
  for (int c = 0; c < kConnections; ++c) {
    auto config = testing::test_config(server.url("/gw"));
    config.avatar_id = "avatar-" + std::to_string(c);
    Connection conn;
    conn.ctx = testing::make_context(config, dir, std::make_shared<RecordingEventSink>());
    auto dispatcher = std::make_shared<CommandDispatcher>();
    dispatcher->register_handler(domain);
    // A small queue, so callers also wait for room, and a writer slowed by its clock, read
    // once a batch, so lines are still on their way when the sessions end.
    dispatcher->set_audit_logger(
        std::make_shared<AuditLogger>(dir.path(), slow_on_the_writer, 65536));
    conn.ctx->dispatcher = dispatcher;
    conn.ctx->wiring = SessionWiring{rt.executor(), {}, {}, {1h, 1h, 1h}};
    conn.run = testing::start_session(rt, conn.ctx);
    conn.peer = server.accept();
    ASSERT_TRUE(conn.peer);
    ASSERT_TRUE(testing::accept_handshake(*conn.peer));
    connections.push_back(std::move(conn));
  }

  std::mutex mutex;
  std::condition_variable cv;
  int at_quit = 0;
  bool quit = false;
  std::set<std::pair<int, int>> answered;
  std::atomic<int> lost_waves{0};
  std::vector<std::thread> gateways;
  for (int c = 0; c < kConnections; ++c) {
    gateways.emplace_back([&, c] {
      auto& peer = *connections[c].peer;
      for (int w = 0; w < kWaves; ++w) {
        for (int k = 0; k < kWave; ++k) {
          const int i = w * kWave + k;
          peer.send_json({{"type", "event"},
                          {"event", "node.invoke.request"},
                          {"payload",
                           {{"id", std::to_string(c) + "-" + std::to_string(i)},
                            {"nodeId", "node-1"},
                            {"command", "test.count"},
                            {"params", {{"c", c}, {"i", i}}}}}});
        }
        if (w + 1 == kQuitAfter) {
          std::unique_lock lock(mutex);
          ++at_quit;
          cv.notify_all();
          cv.wait(lock, [&] { return quit; });
        }
        if (w + 1 >= kQuitAfter) continue;  // the rest go out as the node goes away
        for (int got = 0; got < kWave;) {
          auto frame = peer.recv_json(10s);
          if (!frame) {
            ++lost_waves;
            return;
          }
          if (frame->value("method", "") != "node.invoke.result") continue;
          const auto& params = (*frame)["params"];
          if (params["ok"] != true) continue;
          auto payload = pelto::json::parse_nlohmann(params["payloadJSON"].get<std::string>());
          std::lock_guard lock(mutex);
          answered.emplace((*payload)["c"].get<int>(), (*payload)["i"].get<int>());
          ++got;
        }
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return at_quit == kConnections; }));
    for (auto& conn : connections) conn.ctx->request_shutdown();
    quit = true;
    cv.notify_all();
  }
  for (auto& conn : connections) EXPECT_TRUE(conn.run.wait(20s));
  for (auto& gateway : gateways) gateway.join();
  EXPECT_EQ(lost_waves, 0);

  const auto lines = testing::audit_lines(dir / "node-audit");
  std::set<std::pair<int, int>> written;
  std::vector<int> last_wave(kConnections, 0);
  for (const auto& line : lines) {
    const int c = line["params"]["c"];
    const int i = line["params"]["i"];
    EXPECT_TRUE(written.emplace(c, i).second) << "twice: " << c << "-" << i;
    EXPECT_GE(i / kWave, last_wave[c]) << "out of order: " << c << "-" << i;
    last_wave[c] = std::max(last_wave[c], i / kWave);
  }
  std::lock_guard lock(domain->mutex);
  EXPECT_EQ(written, domain->ran);
  EXPECT_TRUE(std::includes(written.begin(), written.end(), answered.begin(), answered.end()));
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kConnections * (kQuitAfter - 1) * kWave));
  EXPECT_LT(written.size(), static_cast<std::size_t>(kConnections * kWaves * kWave));
}

}  // namespace
}  // namespace pelto::node_runtime
