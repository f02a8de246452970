// One browser.runtime round trip over loopback: the handler routes the call to the hub's link,
// the link's writer sends the request frame, a scripted extension (a plain Beast WebSocket
// client) answers it, the session hands the answer to the waiting call. Beside it the floor
// of one loopback round trip: a raw Beast WebSocket on a runtime of the same size, its caller
// timed the same way (on another thread, or a coroutine on the runtime), and a client that
// sends every message straight back.
//
//   bench_browser_runtime [benchmark flags]
// threads:0 is the runtime's default size, the hardware concurrency. Each benchmark reports
// the median round trip as p50_us; --benchmark_enable_random_interleaving=true with
// --benchmark_repetitions=N interleaves ours and the echo.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/ws_echo.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/domains/browser_runtime/browser_runtime_domain.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"

namespace {

namespace async = pelto::async;
namespace br = pelto::node_runtime::browser_runtime;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;

// The scripted extension: says hello, then answers every request frame with its requestId.
void scripted_extension(std::uint16_t port, std::string token) {
  try {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin,
              "chrome-extension://" + std::string(br::kCompanionExtensionId));
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/browser-link");
    ws.text(true);
    ws.write(asio::buffer(
        json{{"type", "hello"}, {"token", token}, {"protocolVersion", 1}, {"browserId", "bench"}}
            .dump()));
    // As cheap as the echo: the requestId is cut out of the frame, the answer is spliced.
    const std::string marker = "\"requestId\":\"";
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      const auto text = boost::beast::buffers_to_string(buffer.data());
      const auto at = text.find(marker);
      if (text.find("\"type\":\"request\"") == std::string::npos || at == std::string::npos) {
        continue;
      }
      const auto from = at + marker.size();
      const auto id = text.substr(from, text.find('"', from) - from);
      const std::string answer = R"({"type":"response","response":{"requestId":")" + id +
                                 R"(","ok":true,"result":{"tabs":[{"id":1,"url":"http://x/"}]}}})";
      ws.write(asio::buffer(answer));
    }
  } catch (const std::exception&) {
    // The hub went away: the benchmark is over.
  }
}

// A hub with the scripted extension linked to it, on a runtime of `threads` threads.
// Ours and the echo each give ready(), once(samples) and batch(samples, count) on their runtime.
struct LinkedHub {
  explicit LinkedHub(std::size_t threads) : rt(threads) {
    auto listener = br::bind_hub_listener(rt.executor());
    if (!listener) return;
    const auto port = (*listener)->port();
    accept = async::spawn(rt.executor(), br::browser_link_accept_loop(hub, std::move(*listener)),
                          "accept");
    extension = std::thread(scripted_extension, port, hub->token());
    for (int i = 0; i < 500 && !br::pick_link(*hub, std::nullopt); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~LinkedHub() {
    accept.cancel();
    {
      std::lock_guard lock(hub->state_mutex());
      for (auto& [id, link] : hub->state().links) link.sender->push(br::OutFrame{"bye", 1000});
    }
    if (extension.joinable()) extension.join();
  }
  bool ready() { return br::pick_link(*hub, std::nullopt).has_value(); }
  async::Task<bool> once(std::vector<double>& samples);
  async::Task<bool> batch(std::vector<double>& samples, int count);

  async::Runtime rt;
  std::shared_ptr<br::BrowserLinkHub> hub = br::BrowserLinkHub::create();
  async::TaskHandle accept;
  std::thread extension;
  std::uint64_t n = 0;
};

// One call timed; false when no answer came.
async::Task<bool> LinkedHub::once(std::vector<double>& samples) {
  json envelope{{"requestId", "bench-" + std::to_string(++n)}, {"op", "tabs"}};
  const auto start = std::chrono::steady_clock::now();
  auto call = br::browser_runtime_handle({hub, 5s}, std::move(envelope), {});
  auto reply = co_await std::move(call);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!reply || !(*reply)["ok"].is_boolean()) co_return false;
  samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  co_return true;
}

async::Task<bool> LinkedHub::batch(std::vector<double>& samples, int count) {
  for (int i = 0; i < count; ++i) {
    auto call = once(samples);
    if (!co_await std::move(call)) co_return false;
  }
  co_return true;
}

// The caller on another thread, each round trip handed to the runtime and its answer handed
// back.
template <class Link>
void from_another_thread(benchmark::State& state) {
  Link link(static_cast<std::size_t>(state.range(0)));
  if (!link.ready()) {
    state.SkipWithError("no link");
    return;
  }
  std::vector<double> samples;
  const auto before = pelto::bench::usage_now();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> inner;
    if (!link.rt.block_on(link.once(inner))) {
      state.SkipWithError("no answer");
      break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  pelto::bench::report_round_trips(state, samples, before);
}

// The caller on the runtime, where the gateway session that invokes the handler runs; each
// iteration times a batch of round trips one after another.
template <class Link>
void on_the_runtime(benchmark::State& state) {
  Link link(static_cast<std::size_t>(state.range(0)));
  if (!link.ready()) {
    state.SkipWithError("no link");
    return;
  }
  constexpr int kBatch = 100;
  std::vector<double> samples;
  const auto before = pelto::bench::usage_now();
  for (auto _ : state) {
    if (!link.rt.block_on(link.batch(samples, kBatch))) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
  pelto::bench::report_round_trips(state, samples, before);
}

// The peer: a raw Beast WebSocket on a runtime of the same kind, its caller timed the same way,
// against a plain client sending every message straight back.
struct EchoLink {
  explicit EchoLink(std::size_t threads) : rt(threads), acceptor(rt.executor()) {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    echo = pelto::bench::start_ws_echo(acceptor.local_endpoint().port());
    try {
      rt.block_on(accept());
    } catch (const std::exception&) {
      ws.reset();
    }
  }
  ~EchoLink() {
    if (ws) {
      try {
        rt.block_on(close());
      } catch (const std::exception&) {
        // The client went first.
      }
    }
    if (echo.joinable()) echo.join();
  }

  async::Task<void> accept() {
    auto accepting = acceptor.async_accept(asio::use_awaitable);
    auto socket = co_await std::move(accepting);
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto stream = std::make_unique<Ws>(std::move(socket));
    auto upgrading = stream->async_accept(asio::use_awaitable);
    co_await std::move(upgrading);
    stream->text(true);
    ws = std::move(stream);
  }
  async::Task<void> close() {
    auto closing = ws->async_close(websocket::close_code::normal, asio::use_awaitable);
    co_await std::move(closing);
    boost::beast::flat_buffer rest;
    auto draining = ws->async_read(rest, asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(draining);
  }

  bool ready() const { return ws != nullptr; }
  // One round trip timed; false when no answer came.
  async::Task<bool> once(std::vector<double>& samples) {
    const auto start = std::chrono::steady_clock::now();
    auto writing = ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto [we, wn] = co_await std::move(writing);
    if (we) co_return false;
    boost::beast::flat_buffer buffer;
    auto reading = ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [re, rn] = co_await std::move(reading);
    const auto took = std::chrono::steady_clock::now() - start;
    if (re) co_return false;
    samples.push_back(std::chrono::duration<double, std::micro>(took).count());
    co_return true;
  }
  async::Task<bool> batch(std::vector<double>& samples, int count) {
    for (int i = 0; i < count; ++i) {
      auto echo = once(samples);
      if (!co_await std::move(echo)) co_return false;
    }
    co_return true;
  }

  using Ws = websocket::stream<boost::beast::tcp_stream>;
  async::Runtime rt;
  asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<Ws> ws;
  std::thread echo;
  const std::string text =
      json{{"type", "request"}, {"request", {{"requestId", "bench-1"}, {"op", "tabs"}}}}.dump();
};

void BM_BrowserRuntimeRoundTrip(benchmark::State& state) { from_another_thread<LinkedHub>(state); }
void BM_RawWebSocketEcho(benchmark::State& state) { from_another_thread<EchoLink>(state); }
void BM_BrowserRuntimeRoundTripOnRuntime(benchmark::State& state) {
  on_the_runtime<LinkedHub>(state);
}
void BM_RawWebSocketEchoOnRuntime(benchmark::State& state) { on_the_runtime<EchoLink>(state); }

BENCHMARK(BM_BrowserRuntimeRoundTrip)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_RawWebSocketEcho)->ArgNames({"threads"})->Arg(1)->Arg(4)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BrowserRuntimeRoundTripOnRuntime)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_RawWebSocketEchoOnRuntime)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
