// One echo invocation round trip over loopback: the test gateway sends
// node.invoke.request and waits for node.invoke.result, with the whole node road in
// between (session loop, invocation task, limiter, dispatcher, domain task, frame
// writer; optionally the audit line). Beside it the same gateway peer and message
// against a raw Beast WebSocket echo on a runtime of the same size, the floor of one
// loopback round trip.
//
//   bench_invoke_roundtrip [benchmark flags]
// threads:0 is the runtime's default size, the hardware concurrency. Each benchmark reports
// the median and tail round trip as p50_us and p99_us;
// --benchmark_enable_random_interleaving=true with --benchmark_repetitions=N interleaves ours
// and the echo.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/ws_echo.hpp"
#include "common/async/cancellation_token.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/gateway/session_link.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/invoke/rate_limiter.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace {

namespace async = pelto::async;
namespace nr = pelto::node_runtime;
using namespace std::chrono_literals;
using pelto::test::WsPeer;
using pelto::test::WsServer;

class Echo : public nr::CommandHandler {
 public:
  std::vector<std::string> commands() const override { return {"bench.echo"}; }
  async::Task<nr::CommandResult> handle(nr::InvokeRequest request,
                                        async::CancellationToken) override {
    co_return std::move(request.params);
  }
};

const std::string& invoke_text() {
  static const std::string text =
      nlohmann::json{{"type", "event"},
                     {"event", "node.invoke.request"},
                     {"payload",
                      {{"id", "bench-1"},
                       {"nodeId", "node-1"},
                       {"command", "bench.echo"},
                       {"params", {{"path", "/Users/me/project/src/main.cpp"}, {"line", 42}}}}}}
          .dump();
  return text;
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "invoke-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::temp_directory_path();
  return pattern;
}

void run_round_trips(benchmark::State& state, WsPeer& peer) {
  std::vector<double> samples;
  const auto before = pelto::bench::usage_now();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    peer.send(invoke_text());
    auto answer = peer.recv(5s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer) {
      state.SkipWithError("no answer");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  pelto::bench::report_round_trips(state, samples, before);
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  const bool with_audit = state.range(0) != 0;
  async::Runtime rt(static_cast<std::size_t>(state.range(1)));
  WsServer server;
  const auto dir = make_temp_dir();
  auto config = nr::testing::test_config(server.url("/gw"));
  auto ctx = std::make_shared<nr::ConnectionContext>(config, dir,
                                                     std::make_shared<nr::RecordingEventSink>());
  auto dispatcher = std::make_shared<nr::CommandDispatcher>();
  dispatcher->register_handler(std::make_shared<Echo>());
  dispatcher->set_rate_limiter(std::make_shared<nr::RateLimiter>());
  if (with_audit) dispatcher->set_audit_logger(std::make_shared<nr::AuditLogger>(dir));
  ctx->dispatcher = dispatcher;
  ctx->wiring = nr::SessionWiring{rt.executor(), {}, {}, {1h, 1h, 1h}};
  auto run = nr::testing::start_session(rt, ctx);
  auto peer = server.accept();
  if (!peer || !nr::testing::accept_handshake(*peer)) {
    state.SkipWithError("handshake failed");
    return;
  }
  run_round_trips(state, *peer);
  peer->close();
  run.wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_InvokeRoundTrip)
    ->ArgNames({"audit", "threads"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({0, 0})
    ->Args({1, 0})
    ->MinTime(2.0)
    ->UseRealTime();

// The peer: a plain WebSocket client on a runtime of the same size that sends every message
// straight back.
void BM_RawWebSocketEcho(benchmark::State& state) {
  async::Runtime rt(static_cast<std::size_t>(state.range(0)));
  WsServer server;
  pelto::bench::spawn_ws_echo(rt.executor(), server.port());
  auto peer = server.accept();
  if (!peer) {
    state.SkipWithError("no echo client");
    return;
  }
  run_round_trips(state, *peer);
  peer->close();
  (void)peer->wait_closed();
}
BENCHMARK(BM_RawWebSocketEcho)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
